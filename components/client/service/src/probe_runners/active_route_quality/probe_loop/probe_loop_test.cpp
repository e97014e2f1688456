#include "probe_runners/active_route_quality/probe_loop/probe_loop.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A transport whose starts and drive results the test scripts: a start takes
// a free slot (none left: not started), a drive result waits for the test.
struct Script {
  std::size_t free_slots = 1000;
  std::size_t pending = 0;
  std::vector<std::uint64_t> started;
  std::deque<probe_runtime::StreamingDriveStep> results;
  rt::CancellationToken result_ready;
};

class FakeTransport final : public LoopTransport {
 public:
  FakeTransport(std::shared_ptr<Script> s, std::shared_ptr<state::ManualClock> c) : s_(std::move(s)), clock_(std::move(c)) {}
  asio::awaitable<probe_runtime::StreamingDriveStep> drive() override {
    while (s_->results.empty()) {
      co_await s_->result_ready.cancelled();
      s_->result_ready = rt::CancellationToken();
    }
    auto r = std::move(s_->results.front());
    s_->results.pop_front();
    if (s_->pending > 0) --s_->pending;
    ++s_->free_slots;
    co_return r;
  }
  asio::awaitable<probe_runtime::ProbeStart> start(std::uint64_t seq) override {
    if (s_->free_slots == 0) co_return std::optional<Instant>();
    --s_->free_slots;
    ++s_->pending;
    s_->started.push_back(seq);
    co_return std::optional<Instant>(clock_->now());
  }
  bool has_pending() const override { return s_->pending != 0; }
  std::optional<Instant> last_send_of(std::uint64_t) const override { return std::nullopt; }
  void label_traffic_session(const std::string&) override {}

 private:
  std::shared_ptr<Script> s_;
  std::shared_ptr<state::ManualClock> clock_;
};

struct LoopFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  rt::CancellationToken token;
  std::pair<ProbeEventSender, ProbeEventReceiver> channel = rt::mpsc::channel<ActiveProbeEvent>(kProbeEventCapacity);
  bool ended = false;

  void start(std::uint64_t limit, std::uint64_t rate = 64) {
    ActiveProbeProfile profile{ActiveProbeProfile::Kind::FixedCadence, cadence_for_rate(rate), limit, {}, nullptr};
    asio::co_spawn(io,
                   run_route_probe_loop(profile, std::make_unique<FakeTransport>(script, clock),
                                        std::move(channel.first), token, std::nullopt, clock),
                   [this](std::exception_ptr) { ended = true; });
    io.poll();
  }
  void reply() {
    script->results.push_back(std::optional(probe_runtime::FlowEvent{0, probe_runtime::FlowCompletion{}}));
    script->result_ready.cancel();
    io.poll();
  }
  void advance(std::chrono::nanoseconds d, std::chrono::nanoseconds step = 1ms) {
    for (std::chrono::nanoseconds done{0}; done < d; done += step) {
      clock->advance(step);
      io.poll();
    }
  }
  std::vector<std::uint64_t> attempts() {
    std::vector<std::uint64_t> seqs;
    while (auto e = channel.second.try_recv()) {
      if (auto* a = std::get_if<AttemptStarted>(&e->kind)) seqs.push_back(a->seq);
    }
    return seqs;
  }
};

TEST_F(LoopFixture, LimitStartsExactlyThatManyThenWaitsForThePending) {
  start(3);
  advance(100ms);
  EXPECT_EQ(attempts(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(ended);  // three still pending
  reply();
  reply();
  EXPECT_FALSE(ended);
  reply();
  EXPECT_TRUE(ended);
}

TEST_F(LoopFixture, FirstTickAtOnceAndSixtyFourPerSecond) {
  start(0);
  EXPECT_EQ(script->started, (std::vector<std::uint64_t>{1}));
  advance(1s - 1ms);
  EXPECT_EQ(script->started.size(), 64u);
  // Missed ticks are skipped, never made up in a burst.
  clock->advance(500ms);
  io.poll();
  EXPECT_EQ(script->started.size(), 65u);
  token.cancel();
  io.poll();
  EXPECT_FALSE(ended);  // draining what is still pending, at most 200 ms
  advance(200ms);
  EXPECT_TRUE(ended);
}

TEST_F(LoopFixture, FullSlotIsRetriedAfterTheNextDriveResultWithoutATick) {
  script->free_slots = 1;
  start(0);
  advance(16ms);  // the second tick finds no free slot
  EXPECT_EQ(script->started, (std::vector<std::uint64_t>{1}));
  reply();  // frees the slot: sequence 2 starts at once
  EXPECT_EQ(script->started, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(attempts(), (std::vector<std::uint64_t>{1, 2}));
  token.cancel();
  io.poll();
  advance(200ms);
  EXPECT_TRUE(ended);
}

TEST_F(LoopFixture, NoFreeSlotAndNothingPendingStalls) {
  logging::CaptureSink sink;
  script->free_slots = 0;
  start(0);
  EXPECT_TRUE(ended);
  const auto warned = sink.find("active probe flow stalled without pending correlation");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(attempts().empty());
}

TEST_F(LoopFixture, ClosedChannelEndsTheLoopAtTheNextSend) {
  start(0);
  channel.second.close();
  advance(20ms);  // the next attempt finds the channel closed
  EXPECT_EQ(script->started.size(), 2u);
  advance(200ms);  // and its drain ends at the deadline
  EXPECT_TRUE(ended);
}

TEST(CadenceForRate, Table) {
  EXPECT_EQ(cadence_for_rate(1), util::Duration::from_secs(1));
  EXPECT_EQ(cadence_for_rate(3), util::Duration::from_nanos(333'333'333));
  EXPECT_EQ(cadence_for_rate(64), util::Duration::from_nanos(15'625'000));
  EXPECT_EQ(cadence_for_rate(1'000'000'000), util::Duration::from_nanos(1));
  EXPECT_FALSE(cadence_for_rate(0));
  EXPECT_FALSE(cadence_for_rate(1'000'000'001));
}

TEST(NextOnGrid, Table) {
  const Instant grid = Instant{} + 1s;
  struct Case {
    const char* what;
    Instant at;
    std::optional<Instant> grid;
    std::chrono::nanoseconds cadence;
    Instant expected;
  };
  const Case cases[] = {
      {"no grid", grid + 7ms, std::nullopt, 10ms, grid + 7ms},
      {"before the grid", grid - 3ms, grid, 10ms, grid - 3ms},
      {"on a tick", grid + 20ms, grid, 10ms, grid + 20ms},
      {"just past a tick", grid + 20ms + 1ns, grid, 10ms, grid + 30ms},
      {"just before a tick", grid + 30ms - 1ns, grid, 10ms, grid + 30ms},
      {"no cadence", grid + 7ms, grid, 0ns, grid + 7ms},
  };
  for (const Case& c : cases) EXPECT_EQ(next_on_grid(c.at, c.grid, c.cadence), c.expected) << c.what;
}

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality

namespace tolv::probe_runners::active_route_quality {
namespace {

class AlarmHubTest : public ::testing::Test {
 protected:
  std::shared_ptr<AlarmHub> make_hub() { return std::make_shared<AlarmHub>(io.get_executor(), clock); }

  asio::io_context io;
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
};

// The alarms of a generation's loops share one hub: one sleep on the clock
// serves all of them, an earlier arm of any one cuts that sleep short, and a
// later one never delays another's.
TEST_F(AlarmHubTest, OneSleepServesEveryAlarmAndAnEarlierArmCutsItShort) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    std::chrono::milliseconds first, second;  // the two alarms' instants, armed in this order
  };
  const Row rows[] = {
      {"same instant", 10ms, 10ms},
      {"second earlier", 50ms, 30ms},
      {"second later", 30ms, 50ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Instant base = clock->now();
    auto hub = make_hub();
    WakeAlarm a(hub);
    WakeAlarm b(hub);
    a.arm(base + row.first);
    io.poll();
    b.arm(base + row.second);
    io.poll();
    EXPECT_EQ(clock->sleepers(), 1u);
    const auto earliest = std::min(row.first, row.second);
    const auto latest = std::max(row.first, row.second);
    clock->advance(earliest - 1ms);
    io.poll();
    EXPECT_FALSE(a.source().is_raised());
    EXPECT_FALSE(b.source().is_raised());
    clock->advance(1ms);
    io.poll();
    EXPECT_EQ(a.source().is_raised(), row.first == earliest);
    EXPECT_EQ(b.source().is_raised(), row.second == earliest);
    clock->advance(latest - earliest);
    io.poll();
    EXPECT_TRUE(a.source().is_raised());
    EXPECT_TRUE(b.source().is_raised());
    a.take();
    b.take();
  }
  // The hub's task ends once the hub and its alarms are gone.
  io.poll();
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_TRUE(io.stopped());
}

// A poke that was on its way when the hub's sleep came due finds the sleep over:
// the hub still serves the arms that follow, whether it then sleeps or idles.
TEST_F(AlarmHubTest, APokeMeetingADueSleepLeavesTheHubServing) {
  using namespace std::chrono_literals;
  const Instant base = clock->now();
  auto hub = make_hub();
  WakeAlarm a(hub);
  WakeAlarm b(hub);
  a.arm(base + 10ms);
  io.poll();
  b.arm(base + 5ms);  // pokes the sleeping hub
  clock->advance(10ms);
  io.poll();
  EXPECT_TRUE(a.source().is_raised());
  EXPECT_TRUE(b.source().is_raised());
  a.take();
  b.take();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    a.arm(clock->now() + 10ms);
    io.poll();
    clock->advance(10ms);
    io.poll();
    EXPECT_TRUE(a.source().is_raised());
    a.take();
  }
}

// A flow's deadline follows its earliest live copy through the hub: moved
// later it goes up at the later instant and not before, cleared it never goes
// up, and an earlier one cuts the hub's sleep short; one sleep throughout.
TEST_F(AlarmHubTest, AFollowedDeadlineMovesLaterOrGoesAway) {
  using namespace std::chrono_literals;
  const Instant base = clock->now();
  auto hub = make_hub();
  WakeAlarm tick(hub);
  WakeAlarm deadline(hub);
  tick.arm(base + 16ms);
  deadline.follow(base + 10ms);
  io.poll();
  deadline.follow(base + 200ms);
  io.poll();
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(10ms);
  io.poll();
  EXPECT_FALSE(deadline.source().is_raised());
  clock->advance(6ms);
  io.poll();
  EXPECT_TRUE(tick.source().is_raised());
  EXPECT_FALSE(deadline.source().is_raised());
  tick.take();
  deadline.follow(std::nullopt);
  clock->advance(200ms);
  io.poll();
  EXPECT_FALSE(deadline.source().is_raised());
  tick.arm(clock->now() + 50ms);
  io.poll();
  deadline.follow(clock->now() + 5ms);
  io.poll();
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(5ms);
  io.poll();
  EXPECT_TRUE(deadline.source().is_raised());
  EXPECT_FALSE(tick.source().is_raised());
}

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
