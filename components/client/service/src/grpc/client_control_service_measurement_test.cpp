/*
 * Runs start_measurement, get_measurement and watch_measurement through a table of failure and
 * success cases, in that order, for each case. Each case gets a fresh command channel and its own
 * service. A fake runner (or, for the Gone case, a closed receiver) serves the channel. Each call
 * is driven to completion with block_on, and its status code and text are checked. The fake runner
 * always answers with the same fixed job record and never gives a watch subscription, so watch is
 * expected to fail in every case.
 */
#include <gtest/gtest.h>

#include "corvan_client_control_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "probe_runners/manual_measurement/manual_measurement.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "state/client_core_state.hpp"

namespace tolv::grpc {
namespace {

using probe_runners::ManualMeasurementCommand;

// How the fake runner answers every command.
enum class Runner { Gone, DropsReplies, Refuses, Answers };

// The loop ends when async_recv returns empty. DropsReplies skips each command, so its reply
// sender goes unused; the table expects start to report "stopped before replying" and get to
// report NotFound. Refuses answers start with an error and get with nothing.
boost::asio::awaitable<void> fake_runner(rt::mpsc::Receiver<ManualMeasurementCommand> rx, Runner mode) {
  while (auto command = co_await rx.async_recv()) {
    if (mode == Runner::DropsReplies) continue;
    // A new record is built for each command, whatever was started before. That is why get
    // succeeds even in cases where start was refused.
    const auto record = probe_runners::new_job_record("fra", "cs2", "pendra", 5);
    if (auto* start = std::get_if<probe_runners::StartMeasurementCommand>(&*command)) {
      (void)start->reply.send(mode == Runner::Refuses ? probe_runners::StartReply(std::unexpected("busy elsewhere"))
                                                      : probe_runners::StartReply(record));
    } else if (auto* get = std::get_if<probe_runners::GetMeasurementCommand>(&*command)) {
      (void)get->reply.send(mode == Runner::Refuses ? std::nullopt : std::optional(record));
    } else if (auto* watch = std::get_if<probe_runners::WatchMeasurementCommand>(&*command)) {
      (void)watch->reply.send(std::nullopt);
    }
  }
}

// A probe_timeout_ms of zero leaves config unset entirely, so settings_of uses all its defaults,
// including the accepted 200 ms timeout.
pb::StartMeasurementRequest start_request(std::string pop, std::uint32_t probe_timeout_ms = 0) {
  pb::StartMeasurementRequest r;
  r.set_destination_pop_id(std::move(pop));
  r.set_game_id("cs2");
  r.set_provider("pendra");
  if (probe_timeout_ms != 0) r.mutable_config()->set_probe_timeout_ms(probe_timeout_ms);
  return r;
}

TEST(MeasurementMethods, FailureTable) {
  rt::Runtime runtime(2);
  runtime.start();
  struct Case {
    const char* what;
    Runner runner;
    pb::StartMeasurementRequest start;
    std::string get_id;
    StatusCode start_code;
    std::string start_text;
    StatusCode get_code;
    std::string get_text;
  };
  // "refused request" uses " " for start and " \t" for get; both trim to empty. "timeout other
  // than 200 ms" fails start but still succeeds on get, because the Answers runner serves any get.
  // "served" checks that padding around "fra" is trimmed.
  const Case cases[] = {
      {"refused request", Runner::Answers, start_request(" ", 100), " \t", StatusCode::kInvalidArgument,
       "destination_pop_id must not be empty", StatusCode::kInvalidArgument, "destination_pop_id must not be empty"},
      {"timeout other than 200 ms", Runner::Answers, start_request("fra", 100), "fra", StatusCode::kInvalidArgument,
       "measurement probe_timeout_ms must equal the canonical 200 ms loss timeout", StatusCode::kOk, ""},
      {"runner gone", Runner::Gone, start_request("fra"), "fra", StatusCode::kFailedPrecondition,
       "manual measurement runner is not running", StatusCode::kNotFound, "measurement job not found"},
      {"reply dropped", Runner::DropsReplies, start_request("fra"), "fra", StatusCode::kFailedPrecondition,
       "manual measurement runner stopped before replying", StatusCode::kNotFound, "measurement job not found"},
      {"runner refuses", Runner::Refuses, start_request("fra"), "fra", StatusCode::kFailedPrecondition,
       "busy elsewhere", StatusCode::kNotFound, "measurement job not found"},
      {"served", Runner::Answers, start_request(" fra "), " fra ", StatusCode::kOk, "", StatusCode::kOk, ""},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = rt::mpsc::channel<ManualMeasurementCommand>(probe_runners::kManualMeasurementCommandCapacity);
    rt::JoinHandle<void> runner;
    // For Gone, the receiver is closed without starting a runner. The service still holds a
    // measurement access, so start fails when sending into the closed channel, not at the
    // null-access check in start_measurement.
    if (c.runner == Runner::Gone) {
      rx.close();
    } else {
      runner = rt::spawn(runtime.executor(), "fake runner", fake_runner(std::move(rx), c.runner));
    }
    ClientControlServiceParts parts;
    parts.state = state::new_client_core_state(7);
    // The null second member leaves runtime_context empty, so start_measurement never calls it.
    parts.measurement = std::make_shared<probe_runners::ManualMeasurementAccess>(
        probe_runners::ManualMeasurementAccess{std::move(tx), nullptr});
    ClientControlService service(parts);

    Request<pb::StartMeasurementRequest> start;
    start.message = c.start;
    const auto started = rt::block_on(runtime.executor(), service.start_measurement(std::move(start)));
    if (c.start_code == StatusCode::kOk) {
      ASSERT_TRUE(started) << c.what << ": " << started.error().message;
      EXPECT_EQ(started->message.state(), 1) << c.what;
      EXPECT_EQ(started->message.measurement_kind(), 1) << c.what;
    } else {
      ASSERT_FALSE(started) << c.what;
      EXPECT_EQ(started.error().code, c.start_code) << c.what;
      EXPECT_EQ(started.error().message, c.start_text) << c.what;
    }

    Request<pb::GetMeasurementRequest> get;
    get.message.set_destination_pop_id(c.get_id);
    const auto got = rt::block_on(runtime.executor(), service.get_measurement(std::move(get)));
    if (c.get_code == StatusCode::kOk) {
      ASSERT_TRUE(got) << c.what;
      // This id is derived from the fake record's provider, game, destination and the number 5. It
      // shows that the snapshot conversion carries the runner's record through unchanged.
      EXPECT_EQ(got->message.job_id(), "pendra:cs2:overlay:fra:5") << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code, c.get_code) << c.what;
      EXPECT_EQ(got.error().message, c.get_text) << c.what;
    }

    Request<pb::WatchMeasurementRequest> watch;
    watch.message.set_destination_pop_id(c.get_id);
    const auto watched = rt::block_on(runtime.executor(), service.watch_measurement(std::move(watch)));
    // The fake runner answers every watch with nullopt, so watch fails in every case. The expected
    // code is InvalidArgument only where get's id was blank, and NotFound otherwise.
    ASSERT_FALSE(watched) << c.what << ": no job to watch in any case";
    EXPECT_EQ(watched.error().code,
              c.get_code == StatusCode::kInvalidArgument ? StatusCode::kInvalidArgument : StatusCode::kNotFound)
        << c.what;
    // Releases the access held by parts before the next case builds its own channel and service.
    parts.measurement.reset();
  }
}

}  // namespace
}  // namespace tolv::grpc
