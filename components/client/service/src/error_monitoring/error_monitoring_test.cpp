// Crash and error reporting against a fake reporting server on loopback: when it is
// on, the events of failures, failed tasks and an earlier run's crash, and what the
// scrubbing leaves of an event.

#include "error_monitoring/error_monitoring.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "platform/env_test_support.hpp"
#include "error_monitoring/crash_event.hpp"
#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "util/temp_dir.hpp"

extern char** environ;

namespace tolv::error_monitoring {
namespace {

namespace json = boost::json;
using control_plane::testing::FakeControlPlane;
using control_plane::testing::ScriptedReply;
using Env = std::map<std::string, std::string, std::less<>>;
using platform::test::env_of;

TEST(ParseDsn, KeyHostPortPathAndProject) {
  const auto dsn = parse_dsn("https://pub@sentry.example:8443/base/path/42");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->public_key, "pub");
  EXPECT_EQ(envelope_url(*dsn), "https://sentry.example:8443/base/path/api/42/envelope/");
  EXPECT_EQ(auth_header(*dsn), "Sentry sentry_version=7, sentry_key=pub, sentry_client=tolv-service/0.1.0");
  EXPECT_EQ(envelope_url(*parse_dsn("http://k@127.0.0.1:9/7")), "http://127.0.0.1:9/api/7/envelope/");
  for (const char* bad : {"", "not a dsn", "https://sentry.example/42", "https://pub@sentry.example/", "ftp://pub@h/1",
                          "https://pub@sentry.example"}) {
    EXPECT_FALSE(parse_dsn(bad)) << bad;
  }
}

class Reporting : public ::testing::Test {
 protected:
  Reporting() { server_.script("POST", "/api/42/envelope/", ScriptedReply{.status = 200, .body = "{}"}); }

  Env enabled() const {
    return {{"CORVAN_SENTRY_ENVIRONMENT", "PROD"},
            {"CORVAN_SENTRY_RELEASE", " 1.2.3 "},
            {"CORVAN_SENTRY_DSN", " http://pub@127.0.0.1:" + std::to_string(server_.port()) + "/42 "},
            {"CORVAN_SERVICE_DATA_DIR", data_.path().string()}};
  }

  // The events the server received, in order.
  std::vector<json::object> events(std::size_t count) const {
    EXPECT_TRUE(server_.wait_for_requests(count));
    std::vector<json::object> out;
    for (const auto& request : server_.requests_to("POST", "/api/42/envelope/")) {
      EXPECT_EQ(request.header("X-Sentry-Auth"),
                "Sentry sentry_version=7, sentry_key=pub, sentry_client=tolv-service/0.1.0");
      const std::size_t second = request.body.find('\n', request.body.find('\n') + 1);
      out.push_back(json::parse(request.body.substr(second + 1)).as_object());
    }
    return out;
  }

  util::TempDir data_{"tolv-reporting"};
  FakeControlPlane server_;
};

TEST_F(Reporting, OnlyProductionInstallationsWithReleaseAndDsn) {
  const struct {
    const char* name;
    Env changes;
    bool cli;
    bool on;
  } cases[] = {
      {"PROD", {}, false, true},
      {"prod", {{"CORVAN_SENTRY_ENVIRONMENT", "prod"}}, false, true},
      {"cli", {}, true, false},
      {"leading space", {{"CORVAN_SENTRY_ENVIRONMENT", " prod"}}, false, false},
      {"production", {{"CORVAN_SENTRY_ENVIRONMENT", "production"}}, false, false},
      {"dev", {{"CORVAN_SENTRY_ENVIRONMENT", "dev"}}, false, false},
      {"blank release", {{"CORVAN_SENTRY_RELEASE", "  "}}, false, false},
      {"blank DSN", {{"CORVAN_SENTRY_DSN", " \t"}}, false, false},
      {"DSN without key", {{"CORVAN_SENTRY_DSN", "http://127.0.0.1:1/42"}}, false, false},
      {"DSN without project", {{"CORVAN_SENTRY_DSN", "http://pub@127.0.0.1:1/"}}, false, false},
  };
  for (const auto& c : cases) {
    Env env = enabled();
    for (const auto& [k, v] : c.changes) env[k] = v;
    auto guard = init_error_monitoring(c.cli, env_of(env));
    EXPECT_EQ(guard.has_value(), c.on) << c.name;
  }
  // Off, a report goes nowhere.
  report_client_core_failure(1, "nothing listens");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Reporting, FailureEventsCarryStageLevelTagsAndRedactedText) {
  Env env = enabled();
  env["CORVAN_DESKTOP_RELEASE"] = "  2.0.0  ";
  auto guard = init_error_monitoring(false, env_of(env));
  ASSERT_TRUE(guard);
  report_client_core_failure(1, "core configure failed: token=abc for alice@example.com", env_of(env));
  report_client_core_failure(4, "fatal at C:\\Users\\alice\\x", env_of({{"CORVAN_DESKTOP_RELEASE", "   "}}));
  guard.reset();
  const auto sent = events(2);
  ASSERT_EQ(sent.size(), 2u);
  const json::object& configure = sent[0];
  EXPECT_EQ(configure.at("level"), "error");
  EXPECT_EQ(configure.at("message"), "client_core_configure_failed");
  EXPECT_EQ(configure.at("release"), "1.2.3");
  EXPECT_EQ(configure.at("environment"), "prod");
  EXPECT_EQ(configure.at("event_id").as_string().size(), 32u);
  EXPECT_EQ(json::serialize(configure.at("fingerprint")), R"(["client-core","client_core_configure_failed"])");
  EXPECT_EQ(json::serialize(configure.at("tags")),
            R"({"runtime":"client-core","error_code":"client_core_configure_failed","stage":"configure","desktop_release":"2.0.0"})");
  const json::object& exception = configure.at("exception").at("values").at(0).as_object();
  EXPECT_EQ(exception.at("type"), "ClientCoreFailure");
  EXPECT_EQ(exception.at("value"), "core configure failed: [redacted-token] for [redacted-email]");
  EXPECT_FALSE(exception.at("stacktrace").at("frames").as_array().empty());
  for (const char* absent : {"server_name", "user", "request", "extra", "breadcrumbs", "contexts"}) {
    EXPECT_FALSE(configure.contains(absent)) << absent;
  }
  const json::object& fatal = sent[1];
  EXPECT_EQ(fatal.at("level"), "fatal");
  EXPECT_EQ(json::serialize(fatal.at("tags")),
            R"({"runtime":"client-core","error_code":"client_core_fatal_error","stage":"fatal"})");
  EXPECT_EQ(fatal.at("exception").at("values").at(0).at("value"), "fatal at [redacted-path]");
}

TEST_F(Reporting, ATaskEndedByAnExceptionGivesOneEvent) {
  auto guard = init_error_monitoring(false, env_of(enabled()));
  ASSERT_TRUE(guard);
  rt::Runtime runtime(1);
  runtime.start();
  auto failing = rt::spawn(runtime.executor(), "prober", []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("probe broke at 10.0.0.1:443");
    co_return;
  }());
  EXPECT_FALSE(failing.blocking_join().has_value());
  guard.reset();
  const auto sent = events(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("level"), "fatal");
  EXPECT_EQ(sent[0].at("exception").at("values").at(0).at("value"), "prober task failed: probe broke at [redacted-ip]");
  EXPECT_EQ(json::serialize(sent[0].at("tags")), R"({"runtime":"client-core"})");
}

// The signal that ended the crash helper run with `argument`, or -1.
int run_crash_helper(const Env& env, std::string argument) {
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = TOLV_CRASH_HELPER;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return -1;
  return WTERMSIG(status);
}

TEST_F(Reporting, TerminateSendsAnEventAndLeavesNoRecord) {
  EXPECT_EQ(run_crash_helper(enabled(), "terminate"), SIGABRT);
  const auto sent = events(1);
  ASSERT_EQ(sent.size(), 1u);
  const auto& exception = sent[0].at("exception").at("values").at(0);
  EXPECT_EQ(exception.at("type"), "Terminate");
  EXPECT_EQ(exception.at("value"), "terminate called: invariant broken for [redacted-email]");
  EXPECT_FALSE(std::filesystem::exists(data_.path() / std::string(kPendingCrashFile))) << "reported already";
}

TEST_F(Reporting, ACrashLeavesARecordThatTheNextStartSends) {
  const struct {
    const char* argument;
    int signal;
    const char* record;
  } cases[] = {
      {"11", SIGSEGV, "SIGSEGV (11)"},
      {"7", SIGBUS, "SIGBUS (7)"},
      // The handler runs on the thread's signal stack, since its own is used up.
      {"overflow", SIGSEGV, "SIGSEGV (11)"},
      {"overflow-pool", SIGSEGV, "SIGSEGV (11)"},
  };
  std::size_t sent_so_far = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const std::filesystem::path data = data_.path() / (std::string("not yet made ") + c.argument);
    Env env = enabled();
    env["CORVAN_SERVICE_DATA_DIR"] = data.string();
    EXPECT_EQ(run_crash_helper(env, c.argument), c.signal);
    const auto record = data / std::string(kPendingCrashFile);
    ASSERT_TRUE(std::filesystem::exists(record));
    std::ifstream written(record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), c.record);
    EXPECT_EQ(server_.requests().size(), sent_so_far) << "nothing sent from inside the signal handler";

    if (std::string_view(c.argument) == "11") {
      EXPECT_EQ(std::filesystem::status(data).permissions(), std::filesystem::perms::owner_all);
      EXPECT_EQ(std::filesystem::status(record).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    auto guard = init_error_monitoring(false, env_of(env));
    ASSERT_TRUE(guard);
    EXPECT_TRUE(std::filesystem::exists(record)) << "sent once logging is set up";
    send_pending_crash_report();
    guard.reset();
    const auto sent = events(++sent_so_far);
    ASSERT_EQ(sent.size(), sent_so_far);
    const auto& exception = sent.back().at("exception").at("values").at(0);
    EXPECT_EQ(exception.at("type"), "FatalSignal");
    EXPECT_EQ(exception.at("value").as_string(), std::string("previous run ended by ") + c.record);
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

TEST_F(Reporting, ACrashRecordsThroughNoLinkPlantedAtTheRecordsName) {
  const auto victim = data_.path() / "victim";
  std::ofstream(victim) << "victim";
  const auto record = data_.path() / std::string(kPendingCrashFile);
  std::filesystem::create_symlink(victim, record);
  EXPECT_EQ(run_crash_helper(enabled(), std::to_string(SIGBUS)), SIGBUS);
  EXPECT_EQ(std::filesystem::symlink_status(record).type(), std::filesystem::file_type::regular);
  std::ifstream written(record);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "SIGBUS (7)");
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "victim");
}

// Anything but a small regular file at the record's name is no record of ours: named in
// one WARN and removed, nothing sent, nothing read from a device, no wait on a FIFO.
TEST_F(Reporting, APendingRecordThatIsNoPlainSmallFileIsRemovedUnsent) {
  const auto victim = data_.path() / "victim";
  std::ofstream(victim) << "signal 11";
  const auto record = data_.path() / std::string(kPendingCrashFile);
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string what;
  } cases[] = {
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", record); },
       "is a symbolic link, not a regular file"},
      {"link to a file", [&] { std::filesystem::create_symlink(victim, record); },
       "is a symbolic link, not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
      {"past 4 KiB", [&] { std::ofstream(record) << "signal 11" << std::string(4096, '\n'); },
       "is larger than 4096 bytes"},
  };
  auto guard = init_error_monitoring(false, env_of(enabled()));
  ASSERT_TRUE(guard);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    logging::CaptureSink capture(logging::Level::kWarn);
    send_pending_crash_report();
    const auto warned = capture.find("pending crash record ignored");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), record.string() + " " + c.what);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record)));
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "signal 11");
  }
  guard.reset();
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ScrubCrashEvent, DropsPersonalDataAndRedactsTexts) {
  json::object event = json::parse(R"({
    "event_id": "e", "level": "fatal", "release": "r", "environment": "prod", "tags": {"a": "b"},
    "contexts": {"os": {"name": "Linux"}}, "fingerprint": ["x"],
    "request": {"url": "u"}, "server_name": "host-1", "user": {"id": "alice"},
    "breadcrumbs": {"values": [{"message": "m"}]}, "extra": {"argv": "tolv --token x"},
    "message": "password=hunter2 failed",
    "logentry": {"message": "at /home/alice/x", "params": ["p"]},
    "exception": {"values": [
      {"type": "T", "value": "Bearer abcdefghijkl",
       "stacktrace": {"frames": [{"function": "f", "vars": {"secret": "s"}}]},
       "raw_stacktrace": {"frames": [{"vars": {"v": 1}}]}},
      {"type": "U", "value": "   "}]},
    "stacktrace": {"frames": [{"vars": {"v": 1}, "function": "g"}]},
    "threads": {"values": [{"id": 1, "stacktrace": {"frames": [{"vars": {"v": 1}}]}}]}
  })").as_object();
  const json::object scrubbed = scrub_crash_event(event);
  const json::value expected = json::parse(R"({
    "event_id": "e", "level": "fatal", "release": "r", "environment": "prod", "tags": {"a": "b"},
    "contexts": {"os": {"name": "Linux"}}, "fingerprint": ["x"],
    "message": "[redacted-token] failed",
    "logentry": {"message": "at [redacted-path]"},
    "exception": {"values": [
      {"type": "T", "value": "[redacted-token]",
       "stacktrace": {"frames": [{"function": "f"}]},
       "raw_stacktrace": {"frames": [{}]}},
      {"type": "U"}]},
    "stacktrace": {"frames": [{"function": "g"}]},
    "threads": {"values": [{"id": 1, "stacktrace": {"frames": [{}]}}]}
  })");
  EXPECT_EQ(json::value(scrubbed), expected) << json::serialize(scrubbed);
}

}  // namespace
}  // namespace tolv::error_monitoring
