/*
 * Checks that a new group has all three queues at full capacity and releases only the due probe
 * replies, in deadline order. It also checks that the returns queue refuses one entry past
 * capacity, that clear empties every queue, and that a frame view rejects an oversized length.
 */
#include "runtime/data_plane/data_plane_schedulers.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

using std::chrono::milliseconds;

// Every deadline in the test is a fixed offset from this point rather than a reading of a real
// clock, which keeps the expected values exact.
const overlay_protocol::Deadline kT0 = overlay_protocol::Deadline{} + std::chrono::hours(2);

class Replies final : public transport::OverlayProbeReplyHandler {
 public:
  bool handle_overlay_probe_reply(std::span<const std::uint8_t> datagram, const util::SocketAddress& source) override {
    // Byte 63 holds the tag set by reply(), so order records the sequence in which replies reached
    // the handler.
    order.push_back(datagram[63]);
    EXPECT_EQ(datagram.size(), 64u);
    EXPECT_EQ(source.port(), 4000);
    return true;
  }
  std::vector<std::uint8_t> order;
};

transport::DelayedProbeReply reply(std::uint8_t tag) {
  transport::DelayedProbeReply r;
  r.bytes[63] = tag;
  r.source = util::SocketAddress::v4({192, 0, 2, 1}, 4000);
  return r;
}

TEST(DataPlaneSchedulers, BuiltWholeAndDrivenByTheLoop) {
  auto schedulers = new_outbound_scheduler(state::new_client_core_state(1));
  EXPECT_EQ(schedulers->outbound.capacity(), kSchedulerCapacity);
  EXPECT_EQ(schedulers->returns.capacity(), kSchedulerCapacity);
  EXPECT_EQ(schedulers->probe_replies.capacity(), kSchedulerCapacity);
  // With nothing queued, the expected next deadline is one day past now, a far-off value rather
  // than now itself.
  EXPECT_EQ(schedulers->probe_reply_next_deadline(kT0), kT0 + std::chrono::seconds(86400));

  schedulers->probe_replies.schedule_at(reply(2), kT0 + milliseconds(2));
  schedulers->probe_replies.schedule_at(reply(1), kT0 + milliseconds(1));
  schedulers->probe_replies.schedule_at(reply(9), kT0 + milliseconds(9));
  Replies handler;
  schedulers->release_due_probe_replies(kT0 + milliseconds(5), handler);
  EXPECT_EQ(handler.order, (std::vector<std::uint8_t>{1, 2})) << "due ones in deadline order, then it stops";
  EXPECT_EQ(schedulers->probe_reply_next_deadline(kT0), kT0 + milliseconds(9));

  // Fills the returns queue to exactly kSchedulerCapacity entries, so the push below is the first
  // one over capacity.
  for (std::size_t i = 0; i < kSchedulerCapacity; ++i) ASSERT_TRUE(schedulers->returns.push(DelayedReturn{}, milliseconds(1), kT0));
  EXPECT_FALSE(schedulers->returns.push(DelayedReturn{}, milliseconds(1), kT0)) << "the 4097th return is refused";

  DelayedPacket packet;
  packet.length = 40;
  ASSERT_TRUE(schedulers->outbound.schedule(std::move(packet), kT0));
  schedulers->clear();
  EXPECT_FALSE(schedulers->outbound.next_deadline());
  EXPECT_TRUE(schedulers->returns.is_empty());
  EXPECT_TRUE(schedulers->probe_replies.is_empty());
}

TEST(DataPlaneSchedulers, AFrameLongerThanItsBufferIsADefect) {
  DelayedPacket packet;
  packet.length = kDelayedFrameCapacity;
  EXPECT_EQ(packet.frame().size(), 2080u);
  packet.length = kDelayedFrameCapacity + 1;
  EXPECT_THROW(packet.frame(), overlay_protocol::SchedulerInvariantViolation);
}

}  // namespace
}  // namespace tolv::runtime
