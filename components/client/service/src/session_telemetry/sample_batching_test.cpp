// Sample batching on the real state store with a manual clock: which samples are
// captured, when a batch closes and with which reason, and that a failed flush keeps it.

#include "session_telemetry/sample_batching.hpp"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry/db_relay_test_support.hpp"
#include "session_telemetry/telemetry_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::session_telemetry {
namespace {

using Bend = std::function<void(pb::SessionNetworkTelemetrySample&)>;

// A millisecond timestamp far above 180,000, so a batch's age is never taken from a small value by
// accident.
constexpr std::uint64_t kStart = 1'700'000'000'000;
// Passed as `interval_ms`; this equals 180 samples taken one second apart.
constexpr std::uint64_t kInterval = 180'000;

// Route, quality and counters whose decision id is `size` bytes long: a large sample.
Bend large(std::size_t size) {
  // The same long decision id is set in three places so that the event's JSON grows with `size`.
  return [size](pb::SessionNetworkTelemetrySample& s) {
    const std::string id(size, 'd');
    s.mutable_active_route()->mutable_selection_explanation()->set_decision_id(id);
    s.mutable_active_route()->mutable_current_copy_plan()->set_decision_id(id);
    s.mutable_active_route_quality()->set_decision_id(id);
  };
}

class SampleBatching : public ::testing::Test {
 protected:
  // The runtime is started before any `block_on` runs a coroutine on its executor.
  SampleBatching() { runtime_.start(); }

  // Publishes a sample of the running session taken at `at` in the store's cells.
  void publish(std::uint64_t at, const Bend& bend = {}) {
    // Writes route, quality and counters into the store's cells, where `capture_telemetry_sample`
    // reads them back.
    auto sample = test::sample_at("s1", at);
    if (bend) bend(sample);
    state_->sessions().active_route().store(sample.active_route());
    state_->sessions().record_active_route_quality(sample.active_route_quality());
    state_->sessions().publish_packet_metrics(sample.packet_metrics());
  }

  TelemetryResult<void> add(const std::string& user = "user-1") {
    // Runs the coroutine to completion on the runtime and returns its result.
    return rt::block_on(runtime_.executor(), add_telemetry_sample(slot_, user, kInterval, *state_));
  }
  TelemetryResult<void> flush(BatchFlushReason reason) {
    return rt::block_on(runtime_.executor(), flush_active_telemetry_batch(slot_, reason));
  }
  // Publishes and adds; the add must succeed.
  void add_at(std::uint64_t at, const Bend& bend = {}, const std::string& user = "user-1") {
    publish(at, bend);
    const auto added = add(user);
    ASSERT_TRUE(added) << added.error().display();
  }

  // Returns 0 both when there is no batch and when the batch is empty.
  std::size_t batch_size() const { return slot_.active_batch ? slot_.active_batch->samples.size() : 0; }
  std::string event_id() const { return slot_.active_batch ? slot_.active_batch->event_id : ""; }

  // Members are initialised in declaration order. `relay_` needs `runtime_` and `clock_`, and
  // `slot_` needs `relay_.db()` and `kick_.first`, so these lines must keep their order.
  logging::CaptureSink capture_;
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(1, clock_);
  rt::Runtime runtime_{2};
  test::TelemetryDbRelay relay_{runtime_, clock_};
  std::pair<UploadKickSender, UploadKickReceiver> kick_ = rt::mpsc::channel<UploadSignal>(kUploadKickCapacity);
  TelemetryBatchSlot slot_{.active_batch = std::nullopt, .db = relay_.db(), .upload_kick = kick_.first,
                           .location_lookup = nullptr, .match_state = nullptr};
};

TEST_F(SampleBatching, TheHundredAndEightiethSampleClosesTheBatch) {
  // The 179 samples are one second apart, so the last one is 178,000 ms after the first, still
  // below the interval.
  for (std::uint64_t i = 0; i < 179; ++i) add_at(kStart + i * 1000);
  EXPECT_EQ(batch_size(), 179u);
  EXPECT_TRUE(relay_.flushes().empty());
  const std::string first_batch = event_id();

  // The 180th sample fills the batch, which closes with reason 1 and leaves the slot empty.
  add_at(kStart + 179'000);
  const auto flushes = relay_.flushes();
  ASSERT_EQ(flushes.size(), 1u);
  const auto& flushed = flushes[0];
  EXPECT_EQ(flushed.flush_reason, 1);
  EXPECT_EQ(flushed.samples.size(), 180u);
  EXPECT_EQ(flushed.event_id, first_batch);
  EXPECT_EQ(flushed.traffic_session_id, "s1");
  EXPECT_EQ(flushed.user_id, "user-1");
  EXPECT_FALSE(slot_.active_batch);
  // A successful flush sends one upload signal.
  EXPECT_TRUE(kick_.second.try_recv()) << "the upload worker is woken";
}

TEST_F(SampleBatching, AgeAndDuplicates) {
  struct Case {
    const char* name;
    std::uint64_t second_at;  // the first sample is taken at kStart
    Bend bend;
    std::size_t batch_after;
    int flush_reason;  // -1: none
  };
  const Case cases[] = {
      {"179,999 ms later", kStart + 179'999, {}, 2, -1},
      {"180,000 ms later", kStart + 180'000, {}, 1, 2},
      {"before the first sample", kStart - 5'000, {}, 2, -1},
      {"the same sample again", kStart, {}, 1, -1},
      {"only the quality differs", kStart, [](auto& s) { s.mutable_active_route_quality()->set_stale(true); }, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the batch writes nothing. The relay's flush list grows across cases, so each case
    // compares against its count at the start.
    slot_.active_batch.reset();
    const std::size_t flushes_before = relay_.flushes().size();
    add_at(kStart);
    const std::string first = event_id();
    add_at(c.second_at, c.bend);
    EXPECT_EQ(batch_size(), c.batch_after);
    const auto flushes = relay_.flushes();
    if (c.flush_reason < 0) {
      EXPECT_EQ(flushes.size(), flushes_before);
      EXPECT_EQ(event_id(), first);
    } else {
      ASSERT_EQ(flushes.size(), flushes_before + 1);
      EXPECT_EQ(flushes.back().flush_reason, c.flush_reason);
      EXPECT_EQ(flushes.back().event_id, first);
      EXPECT_EQ(flushes.back().samples.size(), 1u);
      EXPECT_NE(event_id(), first) << "a new batch, a new event id";
    }
  }
}

TEST_F(SampleBatching, AnotherIdentityOrUserClosesTheBatch) {
  struct Case {
    const char* name;
    Bend bend;
    std::string user = "user-1";
  };
  const Case cases[] = {
      {"traffic session",
       [](auto& s) {
         s.mutable_active_route()->set_traffic_session_id("s2");
         s.mutable_active_route_quality()->set_traffic_session_id("s2");
         // The quality's fingerprint is recomputed from the changed route so that it stays
         // non-blank and matches.
         s.mutable_active_route_quality()->set_route_fingerprint(state::route_fingerprint(s.active_route()));
         s.mutable_packet_metrics()->set_traffic_session_id("s2");
       }},
      {"process", [](auto& s) { s.mutable_active_route()->set_target_process("dota2.exe"); }},
      {"route fingerprint",
       [](auto& s) {
         s.mutable_active_route()->set_egress_addr("192.0.2.99:4000");
         s.mutable_active_route_quality()->set_route_fingerprint(state::route_fingerprint(s.active_route()));
       }},
      {"overlay session", [](auto& s) { s.mutable_active_route()->set_session_id("overlay-2"); }},
      {"overlay probe path", [](auto& s) { s.mutable_active_route_quality()->set_overlay_probe_path("p2"); }},
      {"route state",
       [](auto& s) {
         s.mutable_active_route()->set_state(3);
         s.mutable_active_route_quality()->set_route_state(3);
         s.mutable_active_route_quality()->set_route_fingerprint(state::route_fingerprint(s.active_route()));
       }},
      {"user", {}, "user-2"},
  };
  // Each add moves the clock on only 1000 ms, so no case reaches the age limit and every flush
  // comes from the identity or user change.
  std::uint64_t at = kStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.active_batch.reset();
    add_at(at += 1000);
    add_at(at += 1000);
    const std::string old_batch = event_id();
    add_at(at += 1000, c.bend, c.user);
    const auto flushes = relay_.flushes();
    ASSERT_FALSE(flushes.empty());
    EXPECT_EQ(flushes.back().event_id, old_batch);
    // The old batch of two is written with reason 4 and under the old user, while the new batch
    // belongs to the new user.
    EXPECT_EQ(flushes.back().flush_reason, 4);
    EXPECT_EQ(flushes.back().samples.size(), 2u);
    EXPECT_EQ(flushes.back().user_id, "user-1");
    EXPECT_NE(event_id(), old_batch);
    EXPECT_EQ(batch_size(), 1u) << "the new batch starts with the new sample";
    EXPECT_EQ(slot_.active_batch->user_id, c.user);
  }
}

TEST_F(SampleBatching, TheEventSizeLimit) {
  // Four samples of about 40 KB fit below 196,608 bytes; a fifth does not.
  for (std::uint64_t i = 0; i < 4; ++i) add_at(kStart + i * 1000, large(40'000));
  ASSERT_EQ(batch_size(), 4u);
  const std::string full = event_id();
  // The fifth sample pushes the event past 196,608 bytes. The four earlier samples are closed with
  // reason 3, and the fifth opens the next batch.
  add_at(kStart + 4000, large(40'000));
  ASSERT_EQ(relay_.flushes().size(), 1u);
  EXPECT_EQ(relay_.flushes()[0].flush_reason, 3);
  EXPECT_EQ(relay_.flushes()[0].event_id, full);
  EXPECT_EQ(relay_.flushes()[0].samples.size(), 4u);
  EXPECT_EQ(batch_size(), 1u) << "the sample opens the next batch";
  EXPECT_NE(event_id(), full);
  // No warning is logged, because the fifth sample fits on its own.
  EXPECT_TRUE(capture_.find("session telemetry sample exceeds event limit").empty());

  // A sample too large on its own is dropped, and with it the batch it would open.
  slot_.active_batch.reset();
  // The sample is too large alone. It is removed from an empty batch, so the slot is cleared, a
  // warning is logged and nothing is written.
  add_at(kStart + 5000, large(200'000));
  EXPECT_FALSE(slot_.active_batch);
  ASSERT_EQ(capture_.find("session telemetry sample exceeds event limit").size(), 1u);
  EXPECT_EQ(capture_.find("session telemetry sample exceeds event limit")[0].target,
            "tolv_service::session_telemetry");
  EXPECT_EQ(relay_.flushes().size(), 1u);

  // ... also when it follows smaller samples: the batch closes, the sample goes.
  add_at(kStart + 6000);
  // The small batch is closed with reason 3. The large sample then fails alone in the new batch
  // and is dropped with it.
  add_at(kStart + 7000, large(200'000));
  EXPECT_EQ(relay_.flushes().size(), 2u);
  EXPECT_EQ(relay_.flushes()[1].flush_reason, 3);
  EXPECT_FALSE(slot_.active_batch);
  EXPECT_EQ(capture_.find("session telemetry sample exceeds event limit").size(), 2u);
}

TEST_F(SampleBatching, AFailedFlushKeepsTheBatch) {
  struct Case {
    const char* name;
    std::function<void()> break_db;
    const char* error;
  };
  const Case cases[] = {
      {"the thread gone", [this] { slot_.db = session_telemetry_db::telemetry_db_channel().first; },
       "telemetry database thread stopped"},
      {"the reply dropped", [this] { relay_.answer(test::TelemetryDbRelay::Answer::kDropReply); },
       "telemetry database response dropped"},
      {"a database error", [this] { relay_.answer(test::TelemetryDbRelay::Answer::kFail); }, "disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.active_batch.reset();
    // Restores the working database and pass mode that the previous case broke.
    slot_.db = relay_.db();
    relay_.answer(test::TelemetryDbRelay::Answer::kPass);
    add_at(kStart);
    add_at(kStart + 1000);
    const std::string batch = event_id();
    c.break_db();

    const auto flushed = flush(BatchFlushReason::kApplicationShutdown);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().display(), c.error);
    EXPECT_EQ(event_id(), batch);
    EXPECT_EQ(batch_size(), 2u);

    // The identity change that would close it fails alike and drops only the new sample.
    publish(kStart + 2000, [](auto& s) { s.mutable_active_route()->set_target_process("dota2.exe"); });
    const auto added = add();
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(), c.error);
    EXPECT_EQ(event_id(), batch);
    EXPECT_EQ(batch_size(), 2u);
  }
}

TEST_F(SampleBatching, EmptyFlushesWriteNothing) {
  // Flushing with no batch succeeds. Flushing a started but empty batch clears the slot without
  // the relay seeing any call.
  EXPECT_TRUE(flush(BatchFlushReason::kApplicationShutdown));
  start_telemetry_batch(slot_, "user-1", *sample_batch_identity(test::sample_at("s1", kStart)));
  EXPECT_TRUE(flush(BatchFlushReason::kApplicationShutdown));
  EXPECT_FALSE(slot_.active_batch);
  EXPECT_TRUE(relay_.seen().empty());
}

TEST_F(SampleBatching, CaptureNeedsOneValidSessionAcrossTheCells) {
  struct Case {
    const char* name;
    Bend bend;
    bool captured;
  };
  // Builds a bend that changes only the counters' session id.
  const auto metrics_id = [](std::string id) {
    return [id](pb::SessionNetworkTelemetrySample& s) { s.mutable_packet_metrics()->set_traffic_session_id(id); };
  };
  const Case cases[] = {
      {"one session", {}, true},
      {"counters' id padded", metrics_id("  s1 "), true},
      {"route's id padded", [](auto& s) { s.mutable_active_route()->set_traffic_session_id(" s1"); }, false},
      {"quality's id padded", [](auto& s) { s.mutable_active_route_quality()->set_traffic_session_id(" s1"); }, false},
      {"id of 129 characters", metrics_id(std::string(129, 's')), false},
      {"id with a full stop", metrics_id("s.1"), false},
      {"counters never sampled", [](auto& s) { s.mutable_packet_metrics()->set_sampled_at_ms(0); }, false},
      {"waiting route", [](auto& s) { s.mutable_active_route()->set_state(1); }, false},
      {"blank fingerprint", [](auto& s) { s.mutable_active_route_quality()->set_route_fingerprint(" "); }, false},
  };
  for (const Case& c : cases) {
    // Every case publishes all three cells afresh, so one case's bend never carries over into the
    // next.
    publish(kStart, c.bend);
    EXPECT_EQ(capture_telemetry_sample(*state_).has_value(), c.captured) << c.name;
  }

  // What is captured carries the quality trimmed for storage.
  publish(kStart, [](auto& s) { s.mutable_active_route_quality()->add_individual_paths(); });
  const auto sample = capture_telemetry_sample(*state_);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->active_route_quality().individual_paths_size(), 0);
  EXPECT_EQ(sample->packet_metrics().sampled_at_ms(), kStart);
}

}  // namespace
}  // namespace tolv::session_telemetry
