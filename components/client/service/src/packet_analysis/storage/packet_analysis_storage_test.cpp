/*
 * Drives the storage task against a fake telemetry database and a clock the test moves by hand,
 * then checks which batches reached the database (their ids, sizes, totals and final flags), the
 * warnings logged, the upload wakes and when captures leave the recorder. FakeDb receives the
 * task's requests over the database channel and answers each packet-analysis batch from a script
 * after recording it. The fixture enables the recorder, builds captures under its lock and
 * announces them, starts the task with a clone of its cancellation token, and on teardown cancels
 * and joins the task. Tests advance the clock in 100 ms or 1 s steps and wait for a sleep or a
 * stored count between steps.
 */
#include "packet_analysis/storage/packet_analysis_storage.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "packet_analysis/packet_analysis_recorder.hpp"
#include "rt/notify.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"
#include "state/state_test_support.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::packet_analysis {
namespace {

namespace db = session_telemetry_db;
using namespace std::chrono_literals;
using state::test::wait_until;

// One stored batch as the database saw it.
struct Stored {
  std::string batch_id;
  std::string user_id;
  // Summed over every series' records, so it counts observations, not series.
  int observations = 0;
  bool final = false;
  // Capture-wide totals carried by the batch, copied from its capture section.
  std::uint64_t total = 0;
  std::uint64_t discarded = 0;
  // True when the scripted answer was an error; failed batches are recorded as well, so count()
  // counts attempts, not successes.
  bool failed = false;
};

// The telemetry database as the task sees it: notes every packet-analysis batch
// and answers it with success or the next scripted error.
class FakeDb {
 public:
  // The handle keeps the sending end of the channel, and the receiving end goes to serve, which
  // gets its own shared_ptr copy of the shared state.
  explicit FakeDb(const boost::asio::any_io_executor& ex) {
    auto channel = db::telemetry_db_channel();
    handle_.emplace(std::move(channel.first));
    rt::spawn(ex, "fake telemetry db", serve(std::move(channel.second), shared_));
  }
  const db::SessionTelemetryDb& handle() const { return *handle_; }

  // Answers of the next requests, in order; none: success.
  void script(std::vector<std::optional<std::string>> answers) {
    // New answers queue behind any not yet used; a nullopt entry means success and a string is the
    // error text.
    std::lock_guard lock(shared_->mu);
    shared_->answers.insert(shared_->answers.end(), answers.begin(), answers.end());
  }
  std::vector<Stored> seen() const {
    // Returns a copy taken under the lock, so callers read it without racing serve.
    std::lock_guard lock(shared_->mu);
    return shared_->seen;
  }
  std::size_t count() const { return seen().size(); }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::deque<std::optional<std::string>> answers;
    std::vector<Stored> seen;
  };

  static boost::asio::awaitable<void> serve(rt::mpsc::Receiver<db::TelemetryDbRequest> requests,
                                            std::shared_ptr<Shared> shared) {
    // Loops until the receive yields nothing.
    while (auto request = co_await requests.async_recv()) {
      auto* batch = std::get_if<db::WithReply<db::PacketAnalysisEvent>>(&*request);
      // Any other request kind is failed with "unexpected request"; it uses no scripted answer and
      // does not appear in seen().
      if (batch == nullptr) {
        db::fail_telemetry_db_request(std::move(*request),
                                      db::TelemetryDbError(db::TelemetryDbErrorKind::kOther, "unexpected request"));
        continue;
      }
      std::optional<std::string> error;
      {
        std::lock_guard lock(shared->mu);
        // Each packet-analysis batch takes the next scripted answer, and once the script runs out
        // every batch succeeds.
        if (!shared->answers.empty()) {
          error = shared->answers.front();
          shared->answers.pop_front();
        }
        const auto& b = batch->request.event->game_session_packet_sequence_batch();
        int observations = 0;
        for (const auto& series : b.series()) observations += series.records_size();
        // Recorded under the lock before the reply goes out, so seen() may list a batch whose
        // answer the task has not yet received.
        shared->seen.push_back(Stored{b.batch_id(), batch->request.user_id, observations, b.capture().final(),
                                      b.capture().observations_total(), b.capture().discarded_total(),
                                      error.has_value()});
      }
      // An error answer fails the request with the scripted text, which the second test later
      // finds as the warning's error field.
      if (error) {
        db::fail_telemetry_db_request(std::move(*request),
                                      db::TelemetryDbError(db::TelemetryDbErrorKind::kOther, *error));
      } else {
        (void)batch->reply.send(db::TelemetryDbResult<void>{});
      }
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<db::SessionTelemetryDb> handle_;
};

class PacketAnalysisStorage : public state::test::ClockedStateFixture {
 protected:
  // Enables the recorder for user-1 at policy revision 4 and reconciles captures with the fixture
  // clock; every stored batch carries user-1 as its user id.
  PacketAnalysisStorage() {
    auto recorder = state->sessions().packet_analysis().lock();
    recorder->identity = PacketAnalysisIdentity{"https://api", "user-1"};
    recorder->mode = kModeEnabled;
    recorder->policy_revision = 4;
    reconcile_captures(*recorder, *clock);
  }
  // Cancels before joining, so join can return without the test advancing the clock again.
  ~PacketAnalysisStorage() override {
    token.cancel();
    if (task) state::test::take(*task);
  }

  // A traffic session's capture holding `n` observations, confirmed or not. Made
  // whole under the lock, then announced: a pass that saw it half-made would
  // start its export age late.
  std::shared_ptr<PacketCapture> session_capture(const std::string& id, int n, std::uint8_t confirmation) {
    std::shared_ptr<PacketCapture> capture;
    {
      auto recorder = state->sessions().packet_analysis().lock();
      capture = start_session_capture(*recorder, id, nullptr, 0, 0, state->clock());
      EXPECT_TRUE(capture);
      PacketObservation o;
      o.game_server = util::SocketAddress::v4({198, 51, 100, 4}, 27015);
      // Indexes 0 to n-1, all stamped with the same clock time.
      for (int i = 0; i < n; ++i) record_packet_if_enabled(*capture, static_cast<std::uint64_t>(i), clock->now(), o);
      capture->state = confirmation;
    }
    // Notified only after the lock is released; this wakes a task waiting on the recorder, which
    // the last test depends on.
    state->sessions().packet_analysis_changed().notify_one();
    return capture;
  }

  void start() {
    // The task gets a clone of the fixture token, so cancelling token here cancels the task; each
    // upload wake bumps upload_wakes.
    task.emplace(spawn(run_packet_analysis_storage(
        {.state = state, .token = token.clone(), .db = fake.handle(), .wake_upload = [this] { ++upload_wakes; }})));
  }

  // The task finished its pass and sleeps until the next tick.
  void wait_for_sleep() {
    wait_until([&] { return clock->sleepers() >= 1; }, "the storage task's sleep");
  }
  void wait_for_stored(std::size_t n) {
    // Failed batches count too.
    wait_until([&] { return fake.count() >= n; }, "stored batches");
  }
  // Whether the recorder still lists the capture (the test holds no reference of its own).
  bool listed(const std::string& capture_id) {
    auto recorder = state->sessions().packet_analysis().lock();
    return std::any_of(recorder->captures.begin(), recorder->captures.end(),
                       [&](const auto& c) { return c->capture_id() == capture_id; });
  }

  // Captures log records so the failure warnings can be checked field by field.
  logging::CaptureSink logs;
  FakeDb fake{runtime.executor()};
  rt::CancellationToken token;
  std::atomic<int> upload_wakes{0};
  // Empty until start(); a test that joins the task itself resets it so the destructor does not
  // join it a second time.
  std::optional<rt::JoinHandle<void>> task;
};

TEST_F(PacketAnalysisStorage, FullBatchesGoAtOnceAndTheRestASecondAfterTheLast) {
  // 1200 observations: two full batches of 512 go in the first pass, and 1200 - 1024 = 176 are
  // left below a full batch.
  auto capture = session_capture("t-1", 1200, kCaptureExport);
  start();
  wait_for_stored(2);
  wait_for_sleep();
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u) << "176 left are not due in the same pass";
  EXPECT_EQ(seen[0].batch_id, capture->capture_id() + "-1");
  EXPECT_EQ(seen[1].batch_id, capture->capture_id() + "-2");
  EXPECT_EQ(seen[0].observations, 512);
  EXPECT_EQ(seen[1].observations, 512);
  EXPECT_EQ(seen[0].user_id, "user-1");
  EXPECT_FALSE(seen[1].final);

  // One second later the remaining 176 go as the third batch.
  clock->advance(1s);
  wait_for_stored(3);
  seen = fake.seen();
  EXPECT_EQ(seen[2].batch_id, capture->capture_id() + "-3");
  EXPECT_EQ(seen[2].observations, 176);
  EXPECT_EQ(upload_wakes.load(), 0) << "held batches wake no upload";
}

// Every failed batch leaves a gap in the indexes and its observations dropped;
// a run of failures warns once; the final batch is resent unchanged until it
// is stored, then the capture leaves the recorder.
TEST_F(PacketAnalysisStorage, FailuresLeaveGapsWarnOncePerRunAndTheFinalBatchBalances) {
  // 6 × 512 = 3072 observations make six full batches; ending the session closes the capture, so a
  // final batch follows as index 7.
  auto capture = session_capture("t-1", 6 * 512, kCaptureExport);
  const std::string id = capture->capture_id();
  {
    auto recorder = state->sessions().packet_analysis().lock();
    end_session_capture(*recorder, "t-1");
  }
  ASSERT_EQ(capture->closed.load(), 1u);
  // Drops the test's reference so the capture's removal shows through listed() alone.
  capture.reset();
  const std::string stopped = "telemetry database thread stopped";
  const std::string full = "packet analysis outbox byte limit exceeded";
  // Answers in request order: batches 1 and 2 succeed, 3 and 4 fail, 5 succeeds, 6 fails, and the
  // final batch fails once and then succeeds.
  fake.script({std::nullopt, std::nullopt, stopped, full, std::nullopt, full, "disk I/O error", std::nullopt});
  start();
  // Batches stored after each pass: 1, 2, 3 failed; 4 failed; 5, 6 failed, final
  // failed; final again.
  const std::size_t per_pass[] = {3, 4, 7, 8};
  for (std::size_t i = 0; i < std::size(per_pass); ++i) {
    // Each pass after the first needs a 100 ms tick; the cumulative counts show where each pass
    // stops.
    if (i > 0) clock->advance(100ms);
    wait_for_stored(per_pass[i]);
  }
  // One more tick lets the task remove the capture now that its final batch is stored.
  clock->advance(100ms);
  wait_until([&] { return !listed(id); }, "the finished capture's removal");

  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 8u);
  std::vector<std::string> ids;
  // Stripping the capture id leaves the index suffix.
  for (const auto& s : seen) ids.push_back(s.batch_id.substr(id.size()));
  EXPECT_EQ(ids, (std::vector<std::string>{"-1", "-2", "-3", "-4", "-5", "-6", "-7", "-7"}))
      << "index bumped before each store; the final batch resent with its id";
  const Stored& final = seen.back();
  EXPECT_TRUE(final.final);
  EXPECT_EQ(final.observations, 0);
  // Batches 3, 4 and 6 were dropped (3 × 512 = 1536) and batches 1, 2 and 5 were stored (another
  // 1536), which together make the 3072 total.
  EXPECT_EQ(final.total, 3072u);
  EXPECT_EQ(final.discarded, 3u * 512) << "stored + dropped = total";
  EXPECT_EQ(seen[6].total, final.total);
  // One wake in all; the held batches before the final one wake none, as in the first test.
  EXPECT_EQ(upload_wakes.load(), 1);

  const auto warnings = logs.find("packet analysis storage failed");
  ASSERT_EQ(warnings.size(), 2u) << "batches 3 and 4 are one run; 6 follows a success";
  EXPECT_EQ(warnings[0].field("error"), stopped);
  EXPECT_EQ(warnings[0].field("capture_id"), id);
  // The first warning reports the 512 observations that its own batch dropped.
  EXPECT_EQ(warnings[0].field("discarded"), "512");
  EXPECT_EQ(warnings[1].field("error"), full);
  EXPECT_EQ(warnings[0].target, "tolv_service::packet_analysis");
}

TEST_F(PacketAnalysisStorage, ARefusedCaptureLeavesWithoutBatchesAndShutdownFlushesTheRest) {
  // A discarded capture, which the task removes without sending any batch.
  const std::string refused = session_capture("t-1", 10, kCaptureDiscarded)->capture_id();
  auto waiting = session_capture("t-2", 100, kCaptureExport);
  // Starts a record on t-2's capture and keeps it open through held, so that capture is still in
  // flight during the last pass.
  auto held = begin_packet_record(waiting, 500, PacketObservation{});
  auto last = session_capture("t-3", 50, kCaptureExport);  // closes t-2's capture
  const std::string last_id = last->capture_id();
  // Only the id is kept; from here only the recorder holds the capture.
  last.reset();
  start();
  wait_for_sleep();
  // One tick is enough to remove the refused capture, while the confirmed captures' partial
  // batches are not due until a second has passed.
  clock->advance(100ms);
  wait_until([&] { return !listed(refused); }, "the refused capture's removal");
  EXPECT_EQ(fake.count(), 0u) << "a refused capture stores nothing; the others wait a second";

  // Cancelling makes the task close the recorder and run its last pass before take() returns.
  token.cancel();
  state::test::take(*task);
  task.reset();
  EXPECT_TRUE(state->sessions().packet_analysis().lock()->closed);
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u) << "the last pass flushes the closed capture; one in flight holds back";
  EXPECT_EQ(seen[0].batch_id, last_id + "-1");
  EXPECT_EQ(seen[0].observations, 50);
  EXPECT_EQ(seen[1].batch_id, last_id + "-2");
  EXPECT_TRUE(seen[1].final);
  // The final batch balances with nothing dropped: 50 observed, and all 50 stored in batch 1.
  EXPECT_EQ(seen[1].total, 50u);
  EXPECT_EQ(seen[1].discarded, 0u);
  // t-2's capture is closed, yet none of its batches were sent while its record was held.
  EXPECT_EQ(waiting->closed.load(), 1u);
  // Released only after the checks, so the in-flight record spans the whole last pass.
  held.reset();
}

TEST_F(PacketAnalysisStorage, WithNothingBoundTheTaskWaitsForTheRecorder) {
  start();
  // Ten seconds pass with no sleeper: with nothing bound, the task waits on the recorder's
  // notification, not on the clock.
  clock->advance(10s);
  EXPECT_EQ(clock->sleepers(), 0u) << "no tick while only unbound captures wait";
  auto capture = session_capture("t-1", 1, kCaptureExport);  // wakes the task
  wait_for_sleep();
  // One second later the single observation goes as batch 1.
  clock->advance(1s);
  wait_for_stored(1);
  EXPECT_EQ(fake.seen()[0].batch_id, capture->capture_id() + "-1");
}

}  // namespace
}  // namespace tolv::packet_analysis
