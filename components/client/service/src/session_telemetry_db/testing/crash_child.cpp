// The child of the crash test: runs the database thread on the file named by its
// argument and stores, round after round, one queued event, one flushed batch and one
// ended session, writing a line with each id once its success reply has arrived, until
// it is killed. Its ids start at the round given as the second argument.
//
//   tolv_session_telemetry_db_crash_child <database path> <first round>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_report/session_report_store.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "session_telemetry_db/testing/telemetry_db_fixture.hpp"

namespace {

using namespace tolv::session_telemetry_db;
namespace testing = tolv::session_telemetry_db::testing;

void say(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line: the test reads whole lines, whenever the kill comes.
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

template <class Kind>
void store(tolv::rt::Runtime& runtime, const SessionTelemetryDb& db, Kind request, const std::string& id) {
  auto done = tolv::rt::block_on(runtime.executor(), telemetry_db_call(db, std::move(request)));
  if (!done) {
    std::fprintf(stderr, "%s: %s\n", id.c_str(), done.error().display().c_str());
    std::_Exit(2);
  }
  say(id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  tolv::rt::Runtime runtime(1);
  runtime.start();
  TelemetryDbConfig config;
  config.database_path = argv[1];
  auto started = testing::start_telemetry_db(runtime, std::move(config));
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().display().c_str());
    return 1;
  }
  const SessionTelemetryDb db = std::move(*started);
  say("started");
  for (long round = std::atol(argv[2]);; ++round) {
    const std::string user = "user-crash";
    const std::string session = fmt::format("ts-{}", round);
    const std::uint64_t at = 1'700'000'000'000 + static_cast<std::uint64_t>(round) * 1'000;

    store(runtime, db,
          SessionEvent{.user_id = user,
                       .event = std::make_unique<api::AnalyticsEvent>(
                           testing::console_event(fmt::format("event-{}", round)))},
          fmt::format("event-{}", round));

    FlushBatch batch{.event_id = fmt::format("batch-{}", round), .traffic_session_id = session, .user_id = user,
                     .flush_reason = 2};
    for (int i = 0; i < 3; ++i) batch.samples.push_back(testing::network_sample(session, at + i * 100));
    store(runtime, db, std::move(batch), fmt::format("batch-{}", round));

    auto record = std::make_shared<tolv::session_report::SessionOutcomeRecord>();
    record->selected_transport = 2;
    record->cqs_windows.resize(2);
    EndedSession ended{
        .user_id = user,
        .snapshot = std::make_shared<const pb::TrafficSessionSnapshot>(testing::ended_snapshot(session, at, at + 500)),
        .started_event = std::make_unique<api::AnalyticsEvent>(
            testing::session_started_event(fmt::format("started-{}", round), "Berlin")),
        .ended_event = std::make_unique<api::AnalyticsEvent>(testing::session_ended_event(fmt::format("ended-{}", round))),
        .outcome_record = std::move(record),
        .extra_event = nullptr};
    store(runtime, db, std::move(ended), fmt::format("session-{}", round));
  }
}
