#include "state/sessions/packet_analysis_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "packet_analysis/packet_analysis_recorder.hpp"
#include "rt/notify.hpp"
#include "state/client_core_state.hpp"

namespace tolv::state {
namespace {

TEST(PacketAnalysisRegistry, TheLoopSharesTheOneWaitingQueue) {
  auto state = new_client_core_state(1);
  const auto first = share_waiting_recorders(*state);
  const auto second = share_waiting_recorders(*state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->capacity(), kWaitingRecordersCapacity);
  EXPECT_EQ(first.use_count(), 3) << "the registry's handle and the two shares";
}

// A waiter on the registry learns of a new session's handle, and the handle it replaces is closed.
TEST(PacketAnalysisRegistry, ANewSessionHandleWakesTheRegistrysWaiter) {
  auto state = new_client_core_state(1);
  boost::asio::io_context io;
  int wakes = 0;
  auto wait_once = [&] {
    io.restart();  // the last waiter's end ran the context out of work
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await state->sessions().packet_analysis_changed().notified();
          ++wakes;
        },
        boost::asio::detached);
    io.poll();
  };
  wait_once();
  const auto first = begin_traffic_session_metrics(*state, "s1", 0, nullptr, 0);
  io.poll();
  ASSERT_TRUE(first);
  EXPECT_EQ(wakes, 1);
  wait_once();
  const auto second = begin_traffic_session_metrics(*state, "s2", 5, first, 1);
  io.poll();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(first->closed.load(), 1);
  EXPECT_EQ(second->closed.load(), 0);
  io.stop();
}

}  // namespace
}  // namespace tolv::state
