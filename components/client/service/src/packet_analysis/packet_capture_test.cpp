/*
 * Exercises the packet capture life cycle: claiming captures from the ready queue, recording
 * observations (local, with a caller's sequence, with a verdict, or held in flight), the shared
 * start-up history, and export into batches. The fixture makes captures that share one start-up
 * history. bound() gives a capture its own observation queue and a traffic session id, after which
 * recordings go to that queue and earlier history entries can be adopted. Most tests check that
 * the total, dropped and in_flight counters balance against what export can still take. The
 * threaded tests check that claims are exclusive and that every offered observation is either
 * exported or counted as dropped.
 */
#include "packet_analysis/packet_capture.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tolv_api_v1.pb.h"

namespace tolv::packet_analysis {
namespace {

using std::chrono::nanoseconds;

// The anchor sits three hours past the clock origin, so instants before it, such as kBase - 10 ns,
// can still be formed.
const Instant kBase = Instant{} + std::chrono::hours(3);
// The 999'999'000 ns part leaves the anchor 1'000 ns short of a whole second, so a claim 1'000 ns
// after the anchor lands exactly on 1'700'000'001 s, 0 ns, which the export test checks.
const WallInstant kWall = WallInstant{} + std::chrono::seconds(1'700'000'000) + nanoseconds(999'999'000);

class Captures : public ::testing::Test {
 protected:
  // Uses the fixture's shared history unless a caller passes its own, such as the two-entry ring
  // in the displacement test.
  std::shared_ptr<PacketCapture> make(std::shared_ptr<StartupHistory> in = nullptr) {
    return new_packet_capture(CaptureOrigin{.identity = {"https://api", "user-1"},
                                            .producer_id = "00000000000000AB",
                                            .policy_revision = 3,
                                            .monotonic_anchor = kBase,
                                            .utc_anchor = kWall},
                              in ? in : history);
  }
  // A capture bound to a session, recording into a queue of its own.
  std::shared_ptr<PacketCapture> bound(std::shared_ptr<PacketCapture> c = nullptr) {
    // install_queue must report success; bound() may be applied to a capture that has already
    // recorded into the start-up history, which is how the adoption tests bring those entries
    // under the capture.
    if (!c) c = make();
    auto queue = std::make_unique<ObservationQueue>(kObservationQueueCapacity);
    EXPECT_TRUE(c->install_queue(queue));
    c->install_traffic_session_id("t-1");
    return c;
  }

  // Gives a fixed server address, forward direction and endpoint-source stage, so observations
  // differ only in outcome; the export test passes kOutcomeAccepted to force a second series.
  static PacketObservation observation(std::uint32_t outcome = kOutcomeObserved) {
    PacketObservation o;
    o.game_server = util::SocketAddress::v4({198, 51, 100, 4}, 27015);
    o.direction = kDirectionForward;
    o.stage = kStageEndpointSource;
    o.outcome = outcome;
    return o;
  }

  // Shared by every capture this fixture makes, so entries of different captures interleave in one
  // ring.
  std::shared_ptr<StartupHistory> history = std::make_shared<StartupHistory>(kStartupHistoryCapacity);
  CaptureReadyQueue ready{kReadyQueueCapacity};
};

// Unwraps the packet sequence batch carried by an exported event.
const api::v1::GameSessionPacketSequenceBatch& batch_of(const ExportedBatch& exported) {
  return exported.event->game_session_packet_sequence_batch();
}

// Observation indexes of a batch, in record order across its series.
std::vector<std::uint64_t> indexes(const ExportedBatch& exported) {
  std::vector<std::uint64_t> out;
  for (const auto& series : batch_of(exported).series()) {
    for (const auto& record : series.records()) out.push_back(record.observation_index());
  }
  return out;
}

// Why a queued item is passed over.
enum class Stale { Gone, Closed, Abandoned, Discarded, NeverPointed, AlreadyClaimed };

// Each stale kind is queued ahead of two usable captures; one claim must pass over all six, remove
// them from the queue, take the first usable capture and leave the second queued.
TEST_F(Captures, ClaimSkipsUnusableItemsAndConsumesThem) {
  const Stale kinds[] = {Stale::Gone,      Stale::Closed,       Stale::Abandoned,
                         Stale::Discarded, Stale::NeverPointed, Stale::AlreadyClaimed};
  std::vector<std::shared_ptr<PacketCapture>> keep;
  for (Stale kind : kinds) {
    auto c = make();
    switch (kind) {
      // The only strong reference is c, released at the end of this iteration, so the queued weak
      // pointer has expired by claim time.
      case Stale::Gone: break;  // dropped below
      case Stale::Closed: c->closed = 1; break;
      case Stale::Abandoned: c->abandoned = 1; break;
      case Stale::Discarded: c->state = kCaptureDiscarded; break;
      case Stale::NeverPointed: break;
      // A start offset that is already set counts as an earlier claim.
      case Stale::AlreadyClaimed: c->start_offset_ns = 5; break;
    }
    // NeverPointed queues an empty weak pointer instead of c.
    ASSERT_FALSE(ready.push(kind == Stale::NeverPointed ? std::weak_ptr<PacketCapture>() : c));
    if (kind != Stale::Gone) keep.push_back(c);
  }
  auto usable = make();
  auto second = make();
  ready.push(usable);
  ready.push(second);

  const auto claimed = claim_capture(ready, kBase + nanoseconds(1500));
  EXPECT_EQ(claimed, usable);
  EXPECT_EQ(usable->start_offset_ns.load(), 1500u);
  // Gone is never kept, so keep holds Closed, Abandoned, Discarded, NeverPointed, AlreadyClaimed
  // at 0 to 4, and keep[4] is the capture preset to offset 5.
  EXPECT_EQ(keep[4]->start_offset_ns.load(), 5u) << "an earlier claim is not overwritten";
  EXPECT_EQ(ready.size(), 1u) << "the skipped items are gone, the next usable one waits";

  // An instant 10 ns before the anchor is clamped to a start offset of 0.
  EXPECT_EQ(claim_capture(ready, kBase - nanoseconds(10)), second);
  EXPECT_EQ(second->start_offset_ns.load(), 0u) << "an instant before the anchor claims at 0";
  EXPECT_EQ(claim_capture(ready, kBase), nullptr) << "empty queue";
}

// 256 references to one closed capture fill the ready queue; the claim consumes all of them and
// returns null, and a capture pushed afterwards is claimed normally.
TEST_F(Captures, A256ItemBudgetEndsTheClaimWithNone) {
  auto stale = make();
  stale->closed = 1;
  for (std::size_t i = 0; i < kReadyQueueCapacity; ++i) ASSERT_FALSE(ready.push(stale));
  auto fresh = make();
  EXPECT_EQ(claim_capture(ready, kBase), nullptr);
  EXPECT_TRUE(ready.empty()) << "all 256 stale items were consumed";
  ready.push(fresh);
  EXPECT_EQ(claim_capture(ready, kBase), fresh);
}

// The sequence returned by record_local_packet is the capture's next observation index, starting
// at 1.
TEST_F(Captures, LocalRecordingAndItsRefusals) {
  auto c = make();
  PacketObservation o = observation();
  // The first recording, 10 ns after the anchor, takes index 1 and sets local_origin on the
  // caller's own observation.
  auto [recorded, sequence] = record_local_packet(*c, kBase + nanoseconds(10), o);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(o.local_origin, 1u) << "the caller keeps the marked observation";
  EXPECT_EQ(record_local_packet(*c, kBase + nanoseconds(20), o).second, 2u);

  // Before the anchor: an index is taken and dropped.
  EXPECT_FALSE(record_local_packet(*c, kBase - nanoseconds(1), o).first);
  EXPECT_EQ(c->total.load(), 3u);
  EXPECT_EQ(c->dropped.load(), 1u);

  c->state = kCaptureDiscarded;
  // Once the capture is discarded, record_packet neither records nor takes an index.
  EXPECT_FALSE(record_packet(*c, false, 0, kBase, o).first);
  EXPECT_EQ(c->total.load(), 3u) << "a discarded capture takes no index";

  // A closed capture changes neither counter.
  auto closed = make();
  closed->closed = 1;
  EXPECT_FALSE(record_local_packet(*closed, kBase, o).first);
  EXPECT_EQ(closed->total.load(), 0u);
  EXPECT_EQ(closed->dropped.load(), 0u);
}

// What the capture holds for export, in order: (sequence, outcome).
std::vector<std::pair<std::uint64_t, std::uint32_t>> kept(PacketCapture& c) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  const ExportedBatch exported = export_capture(c, 1, false, kWall);
  for (const auto& series : batch_of(exported).series()) {
    for (const auto& record : series.records()) out.emplace_back(record.sequence(), series.outcome());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// begin_packet_record holds an observation for a packet and raises in_flight. Finishing with true
// keeps it as accepted and finishing with false keeps it as failed. A hold destroyed unfinished
// counts as offered and dropped.
TEST_F(Captures, HeldObservationsStayInFlightUntilTheirPacketIsDone) {
  auto c = bound();
  auto sent = begin_packet_record(c, 40, observation());
  auto lost = begin_packet_record(c, 41, observation());
  auto moved = begin_packet_record(c, 42, observation());
  ASSERT_TRUE(sent && lost && moved);
  EXPECT_EQ(c->in_flight.load(), 3u);

  c->closed = 1;
  // Closing blocks new holds, but holds taken before the close can still be finished and kept.
  EXPECT_FALSE(begin_packet_record(c, 43, observation())) << "a closed capture holds nothing new";
  EXPECT_TRUE(finish_packet_record(*sent, true, kBase + nanoseconds(5)).first) << "held before the close: kept";
  EXPECT_FALSE(finish_packet_record(*sent, false, kBase + nanoseconds(6)).first) << "a second finish does nothing";
  // Only the moved-to record counts: after finishing it and resetting the moved-from optional,
  // in_flight falls from 3 to 1, with only lost left.
  auto target = std::move(*moved);
  EXPECT_TRUE(finish_packet_record(target, false, kBase + nanoseconds(7)).first);
  moved.reset();
  EXPECT_EQ(c->in_flight.load(), 1u);

  lost.reset();  // e.g. the scheduler holding it was cleared
  EXPECT_EQ(c->in_flight.load(), 0u);
  EXPECT_EQ(c->dropped.load(), 1u);
  // Total 3 is sent, moved and lost; only lost is dropped.
  EXPECT_EQ(c->total.load(), 3u) << "the lost one counts as offered and dropped";
  EXPECT_EQ(kept(*c), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{40, kOutcomeAccepted},
                                                                            {42, kOutcomeFailed}}));

  // A hold begun before the capture is discarded counts nothing when it is destroyed: no total, no
  // drop, and in_flight is back to 0.
  auto discarded = bound();
  {
    auto held = begin_packet_record(discarded, 1, observation());
    discarded->state = kCaptureDiscarded;
  }
  EXPECT_EQ(discarded->total.load(), 0u) << "a discarded capture counts nothing";
  EXPECT_EQ(discarded->in_flight.load(), 0u);
}

TEST_F(Captures, RecordingWithASequenceOrAVerdictNeedsAnOpenCapture) {
  auto c = bound();
  // record_packet_if_enabled keeps the caller's sequence (9 here) as the record's sequence.
  EXPECT_EQ(record_packet_if_enabled(*c, 9, kBase, observation()), (std::pair<bool, std::uint64_t>{true, 9}));
  EXPECT_TRUE(record_packet_with_verdict(*c, 10, kBase, observation(), false).first);
  EXPECT_TRUE(record_packet_with_verdict(*c, 11, kBase, observation(), true).first);
  // Abandoning the capture refuses both recording forms.
  c->abandoned = 1;
  EXPECT_FALSE(record_packet_if_enabled(*c, 12, kBase, observation()).first);
  EXPECT_FALSE(record_packet_with_verdict(*c, 13, kBase, observation(), true).first);
  EXPECT_EQ(kept(*c), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                          {9, kOutcomeObserved}, {10, kOutcomeFailed}, {11, kOutcomeAccepted}}));
}

// The queue is filled to capacity without a drop; the next recording still reports recorded with
// sequence capacity + 1 but is counted as dropped, so pending stays total - dropped.
TEST_F(Captures, AFullQueueDropsTheNextObservationButAnswersRecorded) {
  auto c = bound();
  PacketObservation o = observation();
  for (std::size_t i = 0; i < kObservationQueueCapacity; ++i) ASSERT_TRUE(record_local_packet(*c, kBase, o).first);
  EXPECT_EQ(c->dropped.load(), 0u);
  auto [recorded, sequence] = record_local_packet(*c, kBase, o);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(sequence, kObservationQueueCapacity + 1);
  EXPECT_EQ(c->dropped.load(), 1u);
  EXPECT_EQ(pending_observation_count(*c), c->total.load() - c->dropped.load());
}

// added is how much identity_unavailable, total and dropped are each expected to grow.
struct UnrecordedCase {
  const char* name;
  std::uint8_t closed, abandoned, state;
  std::uint64_t added;
};

// count_unrecorded_packets(3) adds 3 to all three counters while the capture is recording or
// exporting, adds nothing once it is closed, abandoned or discarded, and never writes history.
TEST_F(Captures, CountUnrecordedPacketsTable) {
  const UnrecordedCase cases[] = {
      {"recording", 0, 0, kCaptureRecording, 3},
      {"confirmed", 0, 0, kCaptureExport, 3},
      {"closed", 1, 0, kCaptureRecording, 0},
      {"abandoned", 0, 1, kCaptureRecording, 0},
      {"discarded", 0, 0, kCaptureDiscarded, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = make();
    capture->closed = c.closed;
    capture->abandoned = c.abandoned;
    capture->state = c.state;
    count_unrecorded_packets(*capture, 3);
    EXPECT_EQ(capture->identity_unavailable.load(), c.added);
    EXPECT_EQ(capture->total.load(), c.added);
    EXPECT_EQ(capture->dropped.load(), c.added);
    EXPECT_EQ(history->size(), 0u) << "no entry is written";
  }
}

// Two captures each write 10 entries into the shared history; only mine is bound later, to show
// that adoption takes a capture's own entries and takes them once.
TEST_F(Captures, PendingCountAdoptsItsStartupEntriesOnce) {
  auto mine = make();
  auto other = make();
  PacketObservation o = observation();
  for (int i = 0; i < 10; ++i) {
    record_local_packet(*mine, kBase + nanoseconds(i), o);
    record_local_packet(*other, kBase + nanoseconds(i), o);
  }
  // Raising dropped by 2 shows the unbound count is total - dropped (10 - 2 = 8); it is restored
  // before binding.
  mine->dropped += 2;
  EXPECT_EQ(pending_observation_count(*mine), 8u) << "without a queue: total minus dropped";
  mine->dropped -= 2;

  bound(mine);
  record_local_packet(*mine, kBase + nanoseconds(50), o);
  EXPECT_EQ(pending_observation_count(*mine), 11u) << "10 adopted plus 1 in its own queue";
  EXPECT_EQ(history->size(), 10u) << "the other capture's entries stay";
  {
    // The adopted entries come back in ascending index order.
    auto adopted = adopt_startup_history(*mine);
    ASSERT_TRUE(adopted->has_value());
    std::uint64_t index = 0;
    for (const RecordedObservation& e : **adopted) {
      EXPECT_GT(e.index, index) << "in index order";
      index = e.index;
    }
  }
  // A later history entry from the other capture does not trigger a second adoption.
  record_local_packet(*other, kBase, o);
  EXPECT_EQ(pending_observation_count(*mine), 11u) << "no second adoption";
}

// With a ring of two, a write that displaces an older entry charges the drop to the capture that
// wrote the displaced entry, not to the writer.
TEST_F(Captures, AFullStartupHistoryChargesTheDisplacedWriter) {
  auto small = std::make_shared<StartupHistory>(2);
  auto first = make(small);
  auto second = make(small);
  PacketObservation o = observation();
  record_local_packet(*first, kBase, o);
  record_local_packet(*first, kBase, o);
  EXPECT_TRUE(record_local_packet(*second, kBase, o).first);
  EXPECT_EQ(first->dropped.load(), 1u) << "its oldest entry was displaced";
  EXPECT_EQ(second->dropped.load(), 0u);

  // Adoption puts the other capture's entries back; one that finds the ring
  // full again is lost on its own capture.
  record_local_packet(*second, kBase, o);  // displaces first's last entry
  EXPECT_EQ(first->dropped.load(), 2u);
  // After second's two writes the ring holds only second's entries, so binding it leaves 2 pending
  // and first holds nothing.
  bound(second);
  EXPECT_EQ(pending_observation_count(*second), 2u);
  EXPECT_EQ(first->total.load() - first->dropped.load(), 0u);
}

// 8193 start-up entries of several captures: the ring keeps the newest 8192,
// and every capture's total - dropped is what it still holds.
TEST_F(Captures, AnOverfullStartupHistoryKeepsEveryCapturesBalance) {
  // Entry i goes to captures[i % 3]. Entry 8192 displaces entry 0, which was captures[0]'s first,
  // so only captures[0] is charged a drop.
  std::vector<std::shared_ptr<PacketCapture>> captures = {make(), make(), make()};
  PacketObservation o = observation();
  for (std::size_t i = 0; i <= kStartupHistoryCapacity; ++i) {
    record_local_packet(*captures[i % captures.size()], kBase + nanoseconds(i), o);
  }
  EXPECT_EQ(captures[0]->dropped.load(), 1u) << "the very first entry was displaced";
  std::uint64_t held = 0;
  // Each capture is bound in turn and adopts its surviving entries; together they make exactly the
  // ring's 8192.
  for (auto& c : captures) {
    bound(c);
    const std::uint64_t pending = pending_observation_count(*c);
    EXPECT_EQ(pending, c->total.load() - c->dropped.load());
    held += pending;
  }
  EXPECT_EQ(held, kStartupHistoryCapacity);
}

TEST_F(Captures, ExportTakesAdoptedObservationsFirstThenTheQueue) {
  auto c = make();
  // Claiming at 1'000 ns sets the start offset that exported times are measured from.
  ASSERT_TRUE(c->claim(1'000));
  PacketObservation o = observation();
  record_local_packet(*c, kBase + nanoseconds(2'000), o);  // index 1
  record_local_packet(*c, kBase + nanoseconds(500), o);    // index 2: before the start offset
  record_local_packet(*c, kBase - nanoseconds(1), o);      // index 3: before the anchor
  bound(c);
  record_packet_if_enabled(*c, 77, kBase + nanoseconds(5'000), observation(kOutcomeAccepted));  // index 4

  const ExportedBatch exported = export_capture(*c, 7, false, kWall);
  // Index 3, recorded before the anchor, was dropped, so 3 of the 4 observations are exported and
  // discarded_total is 1.
  EXPECT_EQ(exported.observations, 3u);
  const auto& batch = batch_of(exported);
  EXPECT_EQ(indexes(exported), (std::vector<std::uint64_t>{1, 2, 4}));
  // The batch id is the capture id, a hyphen and the batch index passed to export.
  EXPECT_EQ(batch.batch_id(), c->capture_id() + "-7");
  EXPECT_EQ(exported.event->event_id(), batch.batch_id());
  EXPECT_EQ(batch.traffic_session_id(), "t-1");
  EXPECT_EQ(batch.producer_id(), "00000000000000AB");
  EXPECT_EQ(batch.producer_kind(), api::v1::PACKET_ACCOUNTING_PRODUCER_KIND_CLIENT);
  EXPECT_EQ(batch.observer_id(), c->capture_id());
  // Local records form one series and the sequenced, accepted record forms the other.
  ASSERT_EQ(batch.series_size(), 2) << "two observations differing only in outcome go to two series";
  const auto& local = batch.series(0);
  EXPECT_EQ(local.sequence_origin_id(), "local-" + c->capture_id());
  EXPECT_EQ(local.game_server_addr(), "198.51.100.4:27015");
  EXPECT_FALSE(local.has_path_position());
  ASSERT_EQ(local.records_size(), 2);
  EXPECT_EQ(local.records(0).sequence(), 1u) << "a local sequence is its observation index";
  // 2'000 ns after the anchor minus the 1'000 ns start offset gives 1'000.
  EXPECT_EQ(local.records(0).monotonic_time_ns(), 1'000) << "measured from the start offset";
  EXPECT_EQ(local.records(1).monotonic_time_ns(), 0) << "before the start offset: 0";
  EXPECT_FALSE(batch.series(1).has_sequence_origin_id());
  EXPECT_EQ(batch.series(1).records(0).sequence(), 77u);

  // The window starts at the claim: the anchor's nanoseconds carry into seconds.
  EXPECT_EQ(batch.clock().clock_id(), c->capture_id());
  // 1'700'000'000 s + 999'999'000 ns + the 1'000 ns claim comes to 1'700'000'001 s and 0 ns.
  EXPECT_EQ(batch.clock().utc_anchor().seconds(), 1'700'000'001);
  EXPECT_EQ(batch.clock().utc_anchor().nanos(), 0);
  EXPECT_EQ(batch.capture().policy_revision(), 3u);
  EXPECT_EQ(batch.capture().batch_index(), 7u);
  EXPECT_EQ(batch.capture().observations_total(), 4u);
  EXPECT_EQ(batch.capture().discarded_total(), 1u);
  // collected_at is the wall instant passed to export, kWall, whose whole seconds are
  // 1'700'000'000.
  EXPECT_EQ(batch.collected_at().seconds(), 1'700'000'000);

  // Nothing is left to take, and a wall instant before the epoch leaves both timestamps unset.
  const ExportedBatch none = export_capture(*c, 8, false, WallInstant{} - std::chrono::seconds(1));
  EXPECT_EQ(none.observations, 0u);
  EXPECT_FALSE(batch_of(none).has_collected_at()) << "a wall clock before the epoch";
  EXPECT_FALSE(none.event->has_occurred_at());
}

// 600 queued observations: the first export takes kBatchObservations (512 here) and leaves 88; a
// final export takes none and only carries the final flag.
TEST_F(Captures, ExportBatchesHoldAtMost512AndAFinalOneNone) {
  auto c = bound();
  PacketObservation o = observation();
  for (int i = 0; i < 600; ++i) record_local_packet(*c, kBase, o);
  const ExportedBatch first = export_capture(*c, 1, false, kWall);
  EXPECT_EQ(first.observations, kBatchObservations);
  EXPECT_EQ(pending_observation_count(*c), 88u);
  const ExportedBatch final = export_capture(*c, 2, true, kWall);
  EXPECT_EQ(final.observations, 0u);
  EXPECT_EQ(batch_of(final).series_size(), 0);
  EXPECT_TRUE(batch_of(final).capture().final());
  EXPECT_EQ(pending_observation_count(*c), 88u) << "a final export takes nothing";

  auto unbound = make();
  // Exporting a capture with no queue installed throws CaptureInvariantViolation.
  EXPECT_THROW(export_capture(*unbound, 1, false, kWall), CaptureInvariantViolation);
}

// The capture is queued twice and two threads claim at 100 ns and 101 ns; the winner's instant
// becomes the start offset, and the loser passes over the already claimed second item and gets
// null. 200 rounds vary the interleaving.
TEST(CaptureThreads, TwoClaimersRaceForOneCaptureAndExactlyOneWins) {
  auto history = std::make_shared<StartupHistory>(16);
  for (int round = 0; round < 200; ++round) {
    CaptureReadyQueue queue(kReadyQueueCapacity);
    auto contested = new_packet_capture(CaptureOrigin{.monotonic_anchor = kBase}, history);
    // The same capture queued twice, so both claimers find it.
    queue.push(contested);
    queue.push(contested);
    std::atomic<int> ready{0};
    std::shared_ptr<PacketCapture> got[2];
    std::vector<std::thread> claimers;
    for (int t = 0; t < 2; ++t) {
      claimers.emplace_back([&, t] {
        // A spin barrier: each thread waits until both have started, so the claims overlap.
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        got[t] = claim_capture(queue, kBase + nanoseconds(100 + t));
      });
    }
    for (auto& c : claimers) c.join();
    ASSERT_EQ((got[0] == contested) + (got[1] == contested), 1) << "round " << round;
    ASSERT_TRUE(got[0] == nullptr || got[1] == nullptr);
    ASSERT_EQ(contested->start_offset_ns.load(), got[0] ? 100u : 101u) << "the winner's instant";
  }
}

// Many flows claim at once from a full ready queue: each capture goes to one
// claimer only, and every one is claimed.
TEST(CaptureThreads, RacingClaimersEachGetADifferentCapture) {
  auto history = std::make_shared<StartupHistory>(16);
  CaptureReadyQueue ready(kReadyQueueCapacity);
  std::vector<std::shared_ptr<PacketCapture>> captures;
  // The ready queue is filled with 256 distinct captures.
  for (std::size_t i = 0; i < kReadyQueueCapacity; ++i) {
    captures.push_back(new_packet_capture(CaptureOrigin{.monotonic_anchor = kBase}, history));
    ready.push(captures.back());
  }
  constexpr int kClaimers = 8;
  std::vector<std::vector<PacketCapture*>> got(kClaimers);
  std::atomic<int> go{0};
  std::vector<std::thread> claimers;
  for (int t = 0; t < kClaimers; ++t) {
    claimers.emplace_back([&, t] {
      go.fetch_add(1);
      while (go.load() < kClaimers) {
      }
      while (auto capture = claim_capture(ready, kBase)) got[t].push_back(capture.get());
    });
  }
  for (auto& c : claimers) c.join();
  std::vector<PacketCapture*> all;
  for (const auto& list : got) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no capture claimed twice";
  EXPECT_EQ(all.size(), kReadyQueueCapacity);
}

// Two producers record while the exporter adopts the start-up entries and
// takes; every offered observation is exported or counted dropped.
TEST(CaptureThreads, TwoProducersWhileTheExporterAdoptsAndTakes) {
  auto history = std::make_shared<StartupHistory>(kStartupHistoryCapacity);
  auto capture = new_packet_capture(CaptureOrigin{.monotonic_anchor = kBase}, history);
  // Claimed at offset 0 so the capture can export.
  capture->claim(0);
  constexpr int kPerProducer = 20'000;
  auto produce = [&](int count) {
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
      producers.emplace_back([&, count] {
        PacketObservation o;
        o.game_server = util::SocketAddress::v4({198, 51, 100, 4}, 27015);
        // Each instant is kBase + i, never before the anchor, so no observation is dropped for
        // being early.
        for (int i = 0; i < count; ++i) record_local_packet(*capture, kBase + nanoseconds(i), o);
      });
    }
    return producers;
  };
  // 2 × 3'000 entries go into the start-up history before the queue exists; the 8192-entry ring
  // holds all of them.
  for (auto& p : produce(3'000)) p.join();  // before the session: into the start-up history
  auto queue = std::make_unique<ObservationQueue>(kObservationQueueCapacity);
  capture->install_queue(queue);
  capture->install_traffic_session_id("t-1");
  const std::uint64_t expected = 2u * 3'000 + 2u * kPerProducer;
  auto producers = produce(kPerProducer);
  std::uint64_t exported = 0;
  for (std::uint64_t index = 1;; ++index) {
    // std::nullopt is passed as the wall instant; export still runs.
    const ExportedBatch batch = export_capture(*capture, index, false, std::nullopt);
    exported += batch.observations;
    // An empty batch alone can occur while producers are still running, so the loop also waits
    // until total reaches expected and nothing is pending.
    if (batch.observations == 0 && capture->total.load() == expected && pending_observation_count(*capture) == 0) {
      break;
    }
  }
  for (auto& p : producers) p.join();
  // Every offered observation is either exported or counted as dropped.
  EXPECT_EQ(exported + capture->dropped.load(), expected);
}

}  // namespace
}  // namespace tolv::packet_analysis
