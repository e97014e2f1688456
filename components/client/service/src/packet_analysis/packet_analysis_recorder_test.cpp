/*
 * Tests the recorder's data-path operations through the outcomes they expect. It claims waiting
 * recorders from a bounded queue, records with and without a given sequence, and holds
 * observations in flight until their packet is done. It also counts packets that get no
 * observation and adopts start-up history entries once. Each test gets a fresh fixture with one
 * shared start-up history and one waiting queue. The last test races two threads on one claim and
 * expects exactly one of them to win.
 */
#include "packet_analysis/packet_analysis_recorder.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::packet_analysis {
namespace {

using std::chrono::nanoseconds;

// Three hours past the steady clock's zero, so instants before the base, such as kBase - 10 ns,
// can be built and reach the before-the-base paths.
const Instant kBase = Instant{} + std::chrono::hours(3);

class Recorders : public ::testing::Test {
 protected:
  // Every recorder writes into the fixture's one history, so entries of several recorders
  // interleave there, as the adoption test needs.
  std::shared_ptr<PacketAnalysisRecorder> make() { return PacketAnalysisRecorder::create(kBase, history); }

  // A fixed forward, endpoint-source, observed event; kept() shows its outcome unless a verdict or
  // a finish replaces it.
  PacketObservation observation() {
    PacketObservation o;
    o.game_server = util::SocketAddress::v4({198, 51, 100, 4}, 27015);
    o.direction = kDirectionForward;
    o.stage = kStageEndpointSource;
    o.outcome = kOutcomeObserved;
    return o;
  }

  std::shared_ptr<StartupHistory> history = std::make_shared<StartupHistory>(kStartupHistoryCapacity);
  WaitingRecorders waiting{kWaitingRecordersCapacity};
};

// Why a queued item is passed over.
enum class Stale { Gone, Closed, IdentityChanged, Disabled, NeverPointed, AlreadyClaimed };

// Six stale items are queued ahead of two usable recorders. The claim must pop past all six, stamp
// the first usable recorder with 1500 ns after the base, and leave the second one waiting.
TEST_F(Recorders, ClaimSkipsUnusableItemsAndConsumesThem) {
  const Stale kinds[] = {Stale::Gone,     Stale::Closed,       Stale::IdentityChanged,
                         Stale::Disabled, Stale::NeverPointed, Stale::AlreadyClaimed};
  std::vector<std::shared_ptr<PacketAnalysisRecorder>> keep;
  for (Stale kind : kinds) {
    auto r = make();
    switch (kind) {
      // Never kept, so the recorder dies when the loop iteration ends and its queued weak handle
      // no longer locks.
      case Stale::Gone: break;  // dropped below
      case Stale::Closed: r->closed = 1; break;
      case Stale::IdentityChanged: r->identity_changed = 1; break;
      case Stale::Disabled: r->recording_state = kRecordingDisabled; break;
      case Stale::NeverPointed: break;
      case Stale::AlreadyClaimed: r->first_packet_offset_ns = 5; break;
    }
    // NeverPointed queues a default weak handle made from no recorder at all, unlike Gone, whose
    // handle once pointed.
    ASSERT_FALSE(waiting.push(kind == Stale::NeverPointed ? std::weak_ptr<PacketAnalysisRecorder>() : r));
    if (kind != Stale::Gone) keep.push_back(r);
  }
  auto usable = make();
  auto second = make();
  waiting.push(usable);
  waiting.push(second);

  const auto claimed = claim_waiting_recorder(waiting, kBase + nanoseconds(1500));
  EXPECT_EQ(claimed, usable);
  EXPECT_EQ(usable->first_packet_offset_ns.load(), 1500);
  // keep holds every kind except Gone, so index 4 is the AlreadyClaimed recorder.
  EXPECT_EQ(keep[4]->first_packet_offset_ns.load(), 5) << "an earlier claim is not overwritten";
  EXPECT_EQ(waiting.size(), 1u) << "the skipped items are gone, the next usable one waits";

  // An instant 10 ns before the base still claims, and the offset stays at 0 instead of going
  // negative.
  EXPECT_EQ(claim_waiting_recorder(waiting, kBase - nanoseconds(10)), second);
  EXPECT_EQ(second->first_packet_offset_ns.load(), 0) << "an instant before the base stamps 0";
  EXPECT_EQ(claim_waiting_recorder(waiting, kBase), nullptr) << "empty queue";
}

// The queue is filled with 256 handles to one closed recorder. The claim stops after its budget of
// 256 pops and answers none. fresh is pushed only after that claim, so the next call gets it.
TEST_F(Recorders, A256ItemBudgetEndsTheClaimWithNone) {
  auto stale = make();
  stale->closed = 1;
  for (std::size_t i = 0; i < kWaitingRecordersCapacity; ++i) ASSERT_FALSE(waiting.push(stale));
  auto fresh = make();
  EXPECT_EQ(claim_waiting_recorder(waiting, kBase), nullptr);
  EXPECT_TRUE(waiting.empty()) << "all 256 stale items were consumed";
  waiting.push(fresh);
  EXPECT_EQ(claim_waiting_recorder(waiting, kBase), fresh);
}

// Unsequenced recording numbers from 1. An instant before the base still takes index 3 but counts
// as discarded; a disabled or closed recorder takes no index at all.
TEST_F(Recorders, UnsequencedRecordingAndItsRefusals) {
  auto r = make();
  PacketObservation o = observation();
  auto [recorded, sequence] = record_packet_unsequenced(*r, kBase + nanoseconds(10), o);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(o.sequence_is_index, 1u) << "the caller keeps the marked observation";
  EXPECT_EQ(record_packet_unsequenced(*r, kBase + nanoseconds(20), o).second, 2u);

  // Before the base: an index is taken and discarded.
  EXPECT_FALSE(record_packet_unsequenced(*r, kBase - nanoseconds(1), o).first);
  EXPECT_EQ(r->observations_total.load(), 3u);
  EXPECT_EQ(r->discarded_total.load(), 1u);

  r->recording_state = kRecordingDisabled;
  EXPECT_FALSE(record_packet_unsequenced(*r, kBase, o).first);
  EXPECT_EQ(r->observations_total.load(), 3u) << "recording off takes no index";

  auto closed = make();
  closed->closed = 1;
  EXPECT_FALSE(record_packet_unsequenced(*closed, kBase, o).first);
  EXPECT_EQ(closed->observations_total.load(), 0u);
  EXPECT_EQ(closed->discarded_total.load(), 0u);
}

// What the recorder kept, in order: (sequence, outcome).
std::vector<std::pair<std::uint64_t, std::uint32_t>> kept(PacketAnalysisRecorder& r) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  auto history = lock_recorder_history(r);
  for (const auto& e : **history) out.emplace_back(e.sequence, e.observation.outcome);
  return out;
}

// All three held records count in flight. A close blocks new holds but not finishes of earlier
// ones. Dropping an unfinished record counts one discarded, so only 40 (accepted) and 42 (failed)
// are kept.
TEST_F(Recorders, HeldObservationsStayInFlightUntilTheirPacketIsDone) {
  auto r = make();
  auto sent = begin_packet_record(r, 40, observation());
  auto lost = begin_packet_record(r, 41, observation());
  auto moved = begin_packet_record(r, 42, observation());
  ASSERT_TRUE(sent && lost && moved);
  EXPECT_EQ(r->in_flight.load(), 3u);

  r->closed = 1;
  EXPECT_FALSE(begin_packet_record(r, 43, observation())) << "a closed recorder holds nothing new";
  EXPECT_TRUE(finish_packet_record(*sent, true, kBase + nanoseconds(5)).first) << "held before the close: kept";
  EXPECT_FALSE(finish_packet_record(*sent, false, kBase + nanoseconds(6)).first) << "a second finish does nothing";
  // The move leaves `moved` empty, so resetting it afterwards does not leave the flight again;
  // only target's finish does.
  auto target = std::move(*moved);
  EXPECT_TRUE(finish_packet_record(target, false, kBase + nanoseconds(7)).first);
  moved.reset();
  EXPECT_EQ(r->in_flight.load(), 1u);

  lost.reset();  // e.g. the scheduler holding it was cleared
  EXPECT_EQ(r->in_flight.load(), 0u);
  EXPECT_EQ(r->discarded_total.load(), 1u);
  EXPECT_EQ(kept(*r), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{40, kOutcomeAccepted},
                                                                            {42, kOutcomeFailed}}));
}

// A given sequence is kept as is (9 answers 9), a verdict sets failed or accepted, and
// identity_changed refuses both forms.
TEST_F(Recorders, RecordingWithASequenceOrAVerdictNeedsAnOpenRecorder) {
  auto r = make();
  EXPECT_EQ(record_packet_if_enabled(*r, 9, kBase, observation()), (std::pair<bool, std::uint64_t>{true, 9}));
  EXPECT_TRUE(record_packet_with_verdict(*r, 10, kBase, observation(), false).first);
  EXPECT_TRUE(record_packet_with_verdict(*r, 11, kBase, observation(), true).first);
  r->identity_changed = 1;
  EXPECT_FALSE(record_packet_if_enabled(*r, 12, kBase, observation()).first);
  EXPECT_FALSE(record_packet_with_verdict(*r, 13, kBase, observation(), true).first);
  EXPECT_EQ(kept(*r), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                          {9, kOutcomeObserved}, {10, kOutcomeFailed}, {11, kOutcomeAccepted}}));
}

// With its own queue, one push past kOwnQueueCapacity still answers recorded with the next
// sequence, but counts one discarded.
TEST_F(Recorders, AFullOwnQueueStillAnswersRecorded) {
  auto r = make();
  r->switch_to_own_queue();
  PacketObservation o = observation();
  for (std::size_t i = 0; i < kOwnQueueCapacity; ++i) ASSERT_TRUE(record_packet_unsequenced(*r, kBase, o).first);
  EXPECT_EQ(r->discarded_total.load(), 0u);
  auto [recorded, sequence] = record_packet_unsequenced(*r, kBase, o);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(sequence, kOwnQueueCapacity + 1);
  EXPECT_EQ(r->discarded_total.load(), 1u);
}

struct UnobservedCase {
  const char* name;
  std::uint8_t closed, identity_changed, recording_state;
  std::uint8_t answer;
  std::uint64_t added;
};

// Each row gives closed, identity_changed, recording_state, the expected return and the growth of
// each counter for 3 packets. Only the two open, enabled rows add 3 to unobserved, observations
// and discarded alike.
TEST_F(Recorders, CountUnobservedPacketsTable) {
  const UnobservedCase cases[] = {
      {"recording", 0, 0, 0, 0, 3},
      {"other enabled state", 0, 0, 1, 1, 3},
      {"closed", 1, 0, 0, 1, 0},
      {"identity changed", 0, 1, 0, 1, 0},
      {"disabled", 0, 0, kRecordingDisabled, kRecordingDisabled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make();
    r->closed = c.closed;
    r->identity_changed = c.identity_changed;
    r->recording_state = c.recording_state;
    EXPECT_EQ(count_unobserved_packets(*r, 3), c.answer);
    EXPECT_EQ(r->unobserved_total.load(), c.added);
    EXPECT_EQ(r->observations_total.load(), c.added);
    EXPECT_EQ(r->discarded_total.load(), c.added);
    EXPECT_EQ(history->size(), 0u) << "no entry is written";
  }
}

// Before the switch the count is 10 recorded minus 2 discarded = 8. After it, the first count
// adopts this recorder's 10 start-up entries in index order plus 1 queued, for 11. Popping one
// gives 9 + 1 = 10, and the other recorder's new entry is not adopted.
TEST_F(Recorders, PendingCountAdoptsItsStartupEntriesOnce) {
  auto mine = make();
  auto other = make();
  PacketObservation o = observation();
  for (int i = 0; i < 10; ++i) {
    record_packet_unsequenced(*mine, kBase + nanoseconds(i), o);
    record_packet_unsequenced(*other, kBase + nanoseconds(i), o);
  }
  mine->discarded_total += 2;
  EXPECT_EQ(pending_observation_count(*mine), 8u) << "start-up mode: total minus discarded";

  mine->switch_to_own_queue();
  record_packet_unsequenced(*mine, kBase + nanoseconds(50), o);
  EXPECT_EQ(pending_observation_count(*mine), 11u) << "10 adopted plus 1 in its own queue";
  EXPECT_EQ(history->size(), 10u) << "the other recorder's entries stay";
  {
    auto adopted = lock_recorder_history(*mine);
    ASSERT_TRUE(adopted->has_value());
    std::uint64_t index = 0;
    for (const RecordedEntry& e : **adopted) {
      EXPECT_GT(e.index, index) << "in index order";
      index = e.index;
    }
    (*adopted)->pop_front();  // the export consumes from the front
  }
  record_packet_unsequenced(*other, kBase, o);
  EXPECT_EQ(pending_observation_count(*mine), 10u) << "no second adoption";
}

// first fills a history of capacity 2, so second's write displaces first's oldest entry, and the
// discard is charged to first rather than to the writer.
TEST_F(Recorders, AFullStartupHistoryChargesTheDisplacedWriter) {
  auto small = std::make_shared<StartupHistory>(2);
  auto first = PacketAnalysisRecorder::create(kBase, small);
  auto second = PacketAnalysisRecorder::create(kBase, small);
  PacketObservation o = observation();
  record_packet_unsequenced(*first, kBase, o);
  record_packet_unsequenced(*first, kBase, o);
  EXPECT_TRUE(record_packet_unsequenced(*second, kBase, o).first);
  EXPECT_EQ(first->discarded_total.load(), 1u) << "its oldest entry was displaced";
  EXPECT_EQ(second->discarded_total.load(), 0u);
}

// Two threads spin until both are ready, then claim from a queue that holds one recorder twice.
// The winner stamps it; the loser pops the second handle, finds it already claimed and gets none.
// This runs for 200 rounds to vary the interleaving.
TEST(RecorderThreads, TwoClaimersRaceForOneRecorderAndExactlyOneWins) {
  auto history = std::make_shared<StartupHistory>(16);
  for (int round = 0; round < 200; ++round) {
    WaitingRecorders queue(kWaitingRecordersCapacity);
    auto contested = PacketAnalysisRecorder::create(kBase, history);
    // The same recorder queued twice, so both claimers find it.
    queue.push(contested);
    queue.push(contested);
    std::atomic<int> ready{0};
    std::shared_ptr<PacketAnalysisRecorder> got[2];
    std::vector<std::thread> claimers;
    for (int t = 0; t < 2; ++t) {
      claimers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        got[t] = claim_waiting_recorder(queue, kBase + nanoseconds(100 + t));
      });
    }
    for (auto& c : claimers) c.join();
    ASSERT_EQ((got[0] == contested) + (got[1] == contested), 1) << "round " << round;
    ASSERT_TRUE(got[0] == nullptr || got[1] == nullptr);
    const std::int64_t stamped = contested->first_packet_offset_ns.load();
    // Thread t claims at 100 + t ns, so the stamp shows which thread won.
    ASSERT_EQ(stamped, got[0] ? 100 : 101) << "the winner's instant";
  }
}

}  // namespace
}  // namespace tolv::packet_analysis
