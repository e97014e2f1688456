/*
 * Tests for the delayed-send lateness recorder, which keeps samples per lateness class plus
 * send-failure and scheduling-refusal counts for one session and server. Values go in through
 * record_send_lateness and the record_* counters and come out through lateness_summary (a plain
 * report) or summary/summary_into (the telemetry message). Each summary folds what arrived since
 * the previous one onto what it already had, so counts grow across calls. The cases fix the kept
 * range of a lateness, millisecond percentiles, what a full queue or a closed recorder does,
 * pushes racing with summaries, and how the client state store creates and summarises a recorder
 * through the factory.
 */
#include "delayed_send_lateness/delayed_send_lateness.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "state/client_core_state.hpp"

namespace tolv::delayed_send_lateness {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const util::SocketAddress kServer = util::SocketAddress::v4({203, 0, 113, 7}, 27015);

class Lateness : public ::testing::Test {
 protected:
  // Every TEST_F gets its own recorder, so no samples carry over between tests.
  std::shared_ptr<DelayedSendLatenessRecorder> recorder = new_lateness_recorder("s1", kServer);
};

// One single-sample case: the lateness pushed, the sample count expected, and whether percentiles
// should exist.
struct LatenessCase {
  const char* name;
  nanoseconds lateness;
  std::uint64_t counted;
  bool percentiles;
};

// Negative lateness counts as on time, and lateness is cut to whole microseconds: 60 s + 999 ns is
// still 60 000 000 µs and is kept, while 60 s + 1 µs is not counted and also leaves the class
// without percentiles.
TEST_F(Lateness, WhatIsKeptAndWhatMarksTheClassIncomplete) {
  const LatenessCase cases[] = {
      {"on time", nanoseconds(0), 1, true},
      {"before its time counts as on time", nanoseconds(-5000), 1, true},
      {"below a microsecond", nanoseconds(999), 1, true},
      {"exactly 60 s is kept", seconds(60), 1, true},
      {"60 s and 999 ns is still 60 000 000 us", seconds(60) + nanoseconds(999), 1, true},
      {"60 s and 1 us is lost", seconds(60) + microseconds(1), 0, false},
      {"far beyond", std::chrono::hours(24 * 365), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder per case, because summaries fold onto earlier ones and a shared recorder
    // would add up the counts of the cases.
    auto fresh = new_lateness_recorder("s1", kServer);
    fresh->record_send_lateness(LatenessClass::DataPlaneCopy, c.lateness);
    const SendLatenessReport report = fresh->lateness_summary();
    EXPECT_EQ(report.data_plane.sample_count, c.counted);
    EXPECT_EQ(report.data_plane.p50_ms.has_value(), c.percentiles);
    // A DataPlaneCopy sample must leave the probe class equal to a default-built report.
    EXPECT_EQ(report.probe, ClassLatenessReport{}) << "the other class is untouched";
  }
}

TEST_F(Lateness, PercentilesInMillisecondsPerClass) {
  // The samples are 10, 20, …, 1000 µs; the 50th, 95th and 99th of them are 500, 950 and 990 µs,
  // which are the 0.5, 0.95 and 0.99 ms expected below.
  for (int i = 1; i <= 100; ++i) recorder->record_send_lateness(LatenessClass::DataPlaneCopy, microseconds(i * 10));
  recorder->record_send_lateness(LatenessClass::ProbeCopy, milliseconds(1));
  recorder->record_send_failure();
  recorder->record_schedule_refusal();
  recorder->record_schedule_refusal();
  const SendLatenessReport report = recorder->lateness_summary();
  EXPECT_EQ(report.send_failures, 1u);
  EXPECT_EQ(report.scheduling_refusals, 2u);
  EXPECT_EQ(report.data_plane.sample_count, 100u);
  EXPECT_DOUBLE_EQ(*report.data_plane.p50_ms, 0.5);
  EXPECT_DOUBLE_EQ(*report.data_plane.p95_ms, 0.95);
  EXPECT_DOUBLE_EQ(*report.data_plane.p99_ms, 0.99);
  EXPECT_EQ(report.probe.sample_count, 1u);
  // With a single probe sample of 1 ms, p99 is that sample.
  EXPECT_DOUBLE_EQ(*report.probe.p99_ms, 1.0);

  // A second summary folds only what came since, onto what it had.
  recorder->record_send_lateness(LatenessClass::ProbeCopy, milliseconds(1));
  EXPECT_EQ(recorder->lateness_summary().probe.sample_count, 2u);

  // In the message the data-plane class is reported as game, and the two scheduling refusals
  // appear as game_queue_overflow_drops.
  const auto message = recorder->summary();
  EXPECT_EQ(message.game().sample_count(), 100u);
  EXPECT_DOUBLE_EQ(message.game().p50_ms(), 0.5);
  EXPECT_EQ(message.probe().sample_count(), 2u);
  EXPECT_EQ(message.game_send_failures(), 1u);
  EXPECT_EQ(message.game_queue_overflow_drops(), 2u);
}

TEST_F(Lateness, ASummaryWrittenOverAnOlderOneKeepsNothingOfIt) {
  state::DelayedForwardSendLateness out;
  for (int i = 1; i <= 10; ++i) recorder->record_send_lateness(LatenessClass::ProbeCopy, milliseconds(i));
  recorder->summary_into(out);
  ASSERT_TRUE(out.probe().has_p50_ms());
  const auto empty = new_lateness_recorder("s2", kServer);
  empty->summary_into(out);
  // Equal serialized bytes show that summary_into replaced every field of the older summary rather
  // than merging into it.
  EXPECT_EQ(out.SerializeAsString(), empty->summary().SerializeAsString()) << out.ShortDebugString();
  EXPECT_FALSE(out.probe().has_p50_ms());
}

TEST_F(Lateness, AFullQueueKeepsWhatFitsAndDropsThePercentiles) {
  // Five more pushes than the queue holds, with no summary in between to drain it.
  for (std::size_t i = 0; i < kLatenessQueueCapacity + 5; ++i) {
    recorder->record_send_lateness(LatenessClass::DataPlaneCopy, microseconds(10));
  }
  const SendLatenessReport report = recorder->lateness_summary();
  // Only the samples that fit are counted; the five overflowing ones are not.
  EXPECT_EQ(report.data_plane.sample_count, kLatenessQueueCapacity);
  EXPECT_FALSE(report.data_plane.p50_ms) << "a lost sample makes the percentiles unreliable";
  // An empty recorder also has no percentiles, so only sample_count tells "nothing recorded" apart
  // from "samples lost".
  const auto empty = new_lateness_recorder("s2", kServer)->lateness_summary();
  EXPECT_EQ(empty.data_plane.sample_count, 0u);
  EXPECT_FALSE(empty.data_plane.p50_ms);
}

TEST_F(Lateness, AClosedRecorderTakesNothing) {
  recorder->record_send_lateness(LatenessClass::DataPlaneCopy, milliseconds(1));
  recorder->close();
  EXPECT_TRUE(recorder->is_closed());
  recorder->record_send_lateness(LatenessClass::DataPlaneCopy, milliseconds(1));
  recorder->record_send_failure();
  recorder->record_schedule_refusal();
  const SendLatenessReport report = recorder->lateness_summary();
  // close stops further recording but keeps samples taken before it, while the counters stay at
  // zero because both calls came after the close.
  EXPECT_EQ(report.data_plane.sample_count, 1u) << "what came before the close still counts";
  EXPECT_EQ(report.send_failures, 0u);
  EXPECT_EQ(report.scheduling_refusals, 0u);
}

TEST_F(Lateness, TwoThreadsPushWhileSummariesFold) {
  // 2 × 8000 = 16 000 pushes before the final summary.
  constexpr int kPerThread = 8000;  // together below one queue, so nothing may be lost
  std::atomic<int> running{2};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 2; ++t) {
    pushers.emplace_back([&, t] {
      const auto cls = t == 0 ? LatenessClass::DataPlaneCopy : LatenessClass::ProbeCopy;
      for (int i = 0; i < kPerThread; ++i) {
        recorder->record_send_lateness(cls, microseconds(100 + i % 50));
        // i % 16 == 0 holds for 500 of the 8000 values of i, so the two threads record 1000
        // failures, the 2 × (8000 / 16) expected below.
        if (i % 16 == 0) recorder->record_send_failure();
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) recorder->lateness_summary();
  for (auto& t : pushers) t.join();
  const SendLatenessReport report = recorder->lateness_summary();
  EXPECT_EQ(report.data_plane.sample_count, static_cast<std::uint64_t>(kPerThread));
  EXPECT_EQ(report.probe.sample_count, static_cast<std::uint64_t>(kPerThread));
  EXPECT_EQ(report.send_failures, 2u * (kPerThread / 16));
  EXPECT_TRUE(report.data_plane.p99_ms);
}

// Installing the factory makes publish_direct_active_route create a recorder for that session and
// server; publishing packet metrics for the same session then attaches that recorder's summary.
TEST(LatenessFactory, TheStoreOpensAndSummarisesOurRecorder) {
  auto state = state::new_client_core_state(7);
  state->sessions().set_lateness_recorder_factory(lateness_recorder_factory());
  state->sessions().publish_direct_active_route(kServer, "s1", state::DirectRouteDestination{}, nullptr);
  const auto current = std::dynamic_pointer_cast<DelayedSendLatenessRecorder>(state->sessions().lateness_recorder());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->traffic_session_id(), "s1");
  EXPECT_EQ(current->game_server(), kServer);
  current->record_send_lateness(LatenessClass::DataPlaneCopy, milliseconds(1));

  state::PacketMetrics metrics;
  metrics.set_traffic_session_id("s1");
  state->sessions().publish_packet_metrics(metrics);
  // The single 1 ms sample recorded above is what appears in the published metrics.
  EXPECT_EQ(state->sessions().packet_metrics()->delayed_forward_send_lateness().game().sample_count(), 1u);
  EXPECT_DOUBLE_EQ(state->sessions().packet_metrics()->delayed_forward_send_lateness().game().p50_ms(), 1.0);
}

}  // namespace
}  // namespace tolv::delayed_send_lateness
