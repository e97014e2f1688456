// Crash and error reporting against a fake reporting server on loopback: when it is
// on, the events of failures, failed tasks and an earlier run's crash with the frames and
// modules of its stack, and what the scrubbing leaves of an event.

#include "error_monitoring/error_monitoring.hpp"

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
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
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "platform/env_test_support.hpp"
#include "error_monitoring/crash_event.hpp"
#include "error_monitoring/crash_record.hpp"
#include "error_monitoring/loaded_modules.hpp"
#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "util/temp_dir.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace tolv::error_monitoring {
namespace {

namespace json = boost::json;
using control_plane::testing::FakeControlPlane;
using control_plane::testing::ScriptedReply;
using Env = std::map<std::string, std::string, std::less<>>;
using platform::test::env_of;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The build id an ELF file's notes give, as hex text; read from the file, not from memory.
std::string build_id_in_file(const std::filesystem::path& path) {
  const std::string elf = file_text(path);
  Elf64_Ehdr header;
  if (elf.size() < sizeof header) return {};
  std::memcpy(&header, elf.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, elf.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_NOTE) continue;
    const std::uint64_t align = segment.p_align == 8 ? 8 : 4;
    for (std::uint64_t at = segment.p_offset; at + sizeof(Elf64_Nhdr) <= segment.p_offset + segment.p_filesz;) {
      Elf64_Nhdr note;
      std::memcpy(&note, elf.data() + at, sizeof note);
      const std::uint64_t desc = at + sizeof note + (note.n_namesz + align - 1) / align * align;
      if (note.n_type == NT_GNU_BUILD_ID && std::string_view(elf.data() + at + sizeof note, 3) == "GNU") {
        std::string hex;
        for (std::uint32_t b = 0; b < note.n_descsz; ++b) {
          hex += fmt::format("{:02x}", static_cast<unsigned char>(elf[desc + b]));
        }
        return hex;
      }
      at = desc + (note.n_descsz + align - 1) / align * align;
    }
  }
  return {};
}

// The image of `code_file` among the event's debug_meta images, or null.
const json::object* image_named(const json::object& event, const std::string& code_file) {
  const json::value* meta = event.if_contains("debug_meta");
  if (meta == nullptr) return nullptr;
  for (const json::value& image : meta->at("images").as_array()) {
    if (image.at("code_file") == code_file.c_str()) return &image.as_object();
  }
  return nullptr;
}

std::uint64_t address_of(const json::value& text) { return std::stoull(std::string(text.as_string()), nullptr, 16); }

// Every frame lies in one of the listed images; the frames' function names, outermost first.
std::vector<std::string> checked_frames(const json::object& exception, const json::object& event) {
  std::vector<std::string> names;
  for (const json::value& frame : exception.at("stacktrace").at("frames").as_array()) {
    const std::uint64_t address = address_of(frame.at("instruction_addr"));
    bool listed = false;
    for (const json::value& image : event.at("debug_meta").at("images").as_array()) {
      const std::uint64_t start = address_of(image.at("image_addr"));
      listed = listed || (address >= start && address - start < image.at("image_size").to_number<std::uint64_t>());
    }
    EXPECT_TRUE(listed) << json::serialize(frame);
    const json::value* function = frame.as_object().if_contains("function");
    names.push_back(function != nullptr ? std::string(function->as_string()) : "");
  }
  return names;
}

bool names_one(const std::vector<std::string>& names, std::string_view part) {
  return std::ranges::any_of(names, [&](const std::string& name) { return name.find(part) != std::string::npos; });
}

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
  // The reporting thread's own stack, named from the test binary's symbol table.
  const auto names = checked_frames(exception, configure);
  EXPECT_TRUE(names_one(names, "report_client_core_failure")) << json::serialize(exception);
  const json::object* own =
      image_named(configure, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  ASSERT_NE(own, nullptr) << json::serialize(configure.at("debug_meta"));
  EXPECT_EQ(own->at("code_id"), build_id_in_file("/proc/self/exe").c_str());
  for (const char* absent : {"server_name", "user", "request", "extra", "breadcrumbs", "contexts"}) {
    EXPECT_FALSE(configure.contains(absent)) << absent;
  }
  const json::object& fatal = sent[1];
  EXPECT_EQ(fatal.at("level"), "fatal");
  EXPECT_EQ(json::serialize(fatal.at("tags")),
            R"({"runtime":"client-core","error_code":"client_core_fatal_error","stage":"fatal"})");
  EXPECT_EQ(fatal.at("exception").at("values").at(0).at("value"), "fatal at [redacted-path]");
}

TEST_F(Reporting, CloseEndsTheSendInFlightAtItsLimit) {
  // A server that never answers: the send would wait out its own 5 s time-out.
  server_.script("POST", "/api/42/envelope/", ScriptedReply{.no_answer = true});
  const std::chrono::milliseconds limits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(300)};
  for (const auto limit : limits) {
    SCOPED_TRACE(limit.count());
    server_.clear_requests();
    auto guard = init_error_monitoring(false, env_of(enabled()));
    ASSERT_TRUE(guard);
    report_client_core_failure(1, "core configure failed: bad");
    ASSERT_TRUE(server_.wait_for_requests(1));
    const auto began = std::chrono::steady_clock::now();
    guard->close(limit);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, limit) << "the limit is given to the send";
    // Wide: only a wait for the send's own time-out takes longer.
    EXPECT_LT(took, limit + std::chrono::seconds(3));
    report_client_core_failure(1, "after the close");
    guard.reset();  // nothing more to wait for
    EXPECT_EQ(server_.requests().size(), 1u) << "reporting is off after the close";
  }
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

// How the crash helper run with `argument` ended: by a signal, or with an exit code (97:
// it allocated or locked in the signal handler).
struct HelperEnd {
  int signal = 0;
  int exit_code = -1;
};

HelperEnd run_crash_helper(const Env& env, std::string argument) {
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = TOLV_CRASH_HELPER;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return {};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  if (WIFSIGNALED(status)) return {.signal = WTERMSIG(status)};
  return {.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(Reporting, TerminateSendsAnEventAndLeavesNoRecord) {
  EXPECT_EQ(run_crash_helper(enabled(), "terminate").signal, SIGABRT);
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
      {"overflow-thread", SIGSEGV, "SIGSEGV (11)"},
  };
  const std::string helper = std::filesystem::canonical(TOLV_CRASH_HELPER).string();
  const std::string helper_build_id = build_id_in_file(helper);
  const std::string helper_name = std::filesystem::path(helper).filename().string();
  ASSERT_FALSE(helper_build_id.empty());
  std::size_t sent_so_far = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const std::filesystem::path data = data_.path() / (std::string("not yet made ") + c.argument);
    Env env = enabled();
    env["CORVAN_SERVICE_DATA_DIR"] = data.string();
    const HelperEnd crashed = run_crash_helper(env, c.argument);
    EXPECT_EQ(crashed.signal, c.signal) << "exit code " << crashed.exit_code;
    const auto record = data / std::string(kPendingCrashFile);
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(first_line(file_text(record)), c.record);
    EXPECT_TRUE(file_text(record).ends_with('\n')) << "every line ended";
    EXPECT_EQ(server_.requests().size(), sent_so_far) << "nothing sent from inside the signal handler";

    if (std::string_view(c.argument) == "11") {
      EXPECT_EQ(std::filesystem::status(data).permissions(), std::filesystem::perms::owner_all);
      EXPECT_EQ(std::filesystem::status(record).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    {
      auto guard = init_error_monitoring(false, env_of(env));
      ASSERT_TRUE(guard);
      EXPECT_TRUE(std::filesystem::exists(record)) << "sent once logging is set up";
    }
    // The next start of the same program names the frames from its own symbols.
    EXPECT_EQ(run_crash_helper(env, "send-pending").exit_code, 0);
    const auto sent = events(++sent_so_far);
    ASSERT_EQ(sent.size(), sent_so_far);
    const json::object& event = sent.back();
    const auto& exception = event.at("exception").at("values").at(0).as_object();
    EXPECT_EQ(exception.at("type"), "FatalSignal");
    EXPECT_EQ(exception.at("value").as_string(), std::string("previous run ended by ") + c.record);
    EXPECT_FALSE(std::filesystem::exists(record));

    const json::object* image = image_named(event, helper_name);
    ASSERT_NE(image, nullptr) << json::serialize(event);
    EXPECT_EQ(image->at("type"), "elf");
    EXPECT_EQ(image->at("code_id"), helper_build_id.c_str());
    const auto names = checked_frames(exception, event);
    ASSERT_FALSE(names.empty());
    // Innermost last: the function that ran out of stack, or the one that raised.
    const std::string_view crashed_in = std::string_view(c.argument).starts_with("overflow") ? "recurse(" : "main";
    EXPECT_TRUE(names_one(names, crashed_in)) << json::serialize(exception);
    if (crashed_in == "recurse(") {
      EXPECT_NE(names.back().find("recurse("), std::string::npos);
    }
  }
}

// With the same signal too: the first to crash writes the record and the other waits for
// it, so that no end of the process cuts it short.
TEST_F(Reporting, TwoThreadsCrashingAtOnceLeaveOneWholeRecord) {
  const auto record = data_.path() / std::string(kPendingCrashFile);
  for (std::size_t run = 1; run <= 5; ++run) {
    SCOPED_TRACE(run);
    const HelperEnd crashed = run_crash_helper(enabled(), "two-threads");
    EXPECT_EQ(crashed.signal, SIGSEGV) << "exit code " << crashed.exit_code;
    const std::string text = file_text(record);
    EXPECT_EQ(first_line(text), "SIGSEGV (11)");
    ASSERT_TRUE(text.ends_with('\n')) << text;
    std::size_t frame_lines = 0;
    for (std::size_t at = text.find("\nframe "); at != std::string::npos; at = text.find("\nframe ", at + 1)) {
      ++frame_lines;
    }
    EXPECT_GT(frame_lines, 0u) << text;
    const auto read = read_crash_record(text);
    ASSERT_TRUE(read) << read.error() << "\n" << text;
    EXPECT_EQ(read->stack.frames.size(), frame_lines) << text;

    EXPECT_EQ(run_crash_helper(enabled(), "send-pending").exit_code, 0);
    const auto sent = events(run);
    ASSERT_EQ(sent.size(), run);
    const auto& exception = sent.back().at("exception").at("values").at(0).as_object();
    EXPECT_TRUE(names_one(checked_frames(exception, sent.back()), "fault_together")) << json::serialize(exception);
  }
}

TEST_F(Reporting, ACrashRecordsThroughNoLinkPlantedAtTheRecordsName) {
  const auto victim = data_.path() / "victim";
  std::ofstream(victim) << "victim";
  const auto record = data_.path() / std::string(kPendingCrashFile);
  std::filesystem::create_symlink(victim, record);
  EXPECT_EQ(run_crash_helper(enabled(), std::to_string(SIGBUS)).signal, SIGBUS);
  EXPECT_EQ(std::filesystem::symlink_status(record).type(), std::filesystem::file_type::regular);
  EXPECT_EQ(first_line(file_text(record)), "SIGBUS (7)");
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "victim");
}

// What the handler would not have written is no record to send: anything but a small
// regular file at the record's name, and a file that does not decode (the damage of a disk
// or a power cut). Named in one WARN and kept aside, nothing sent, nothing read from a
// device, no wait on a FIFO; the next crash writes its record, which the next start sends.
TEST_F(Reporting, APendingRecordThatDoesNotDecodeIsKeptAsideUnsent) {
  const auto victim = data_.path() / "victim";
  std::ofstream(victim) << "signal 11";
  const auto record = data_.path() / std::string(kPendingCrashFile);
  const std::string whole =
      "SIGSEGV (11)\nmodule 0 7f5140527000 16000 40000 68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434 /opt/tolv/x.so\n"
      "frame 0 10\nframe - 7ffc0c4a1230\nframe 0 2a\n";
  const auto write = [&](std::string_view text) { std::ofstream(record, std::ios::binary) << text; };
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string what;  // the end of the WARN's error
  } cases[] = {
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", record); },
       " is a symbolic link, not a regular file"},
      {"link to a file", [&] { std::filesystem::create_symlink(victim, record); },
       " is a symbolic link, not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, " is a FIFO, not a regular file"},
      {"folder with files", [&] { std::filesystem::create_directories(record / "inner"); },
       " is a folder, not a regular file"},
      {"past the largest record", [&] { write(std::string(kMaxPendingCrashBytes + 1, '\n')); },
       fmt::format(" is larger than {} bytes", kMaxPendingCrashBytes)},
      {"empty", [&] { write(""); }, ": empty"},
      {"NULs", [&] { write(std::string(whole.size(), '\0')); }, ": cut short"},
      {"cut in half", [&] { write(whole.substr(0, whole.size() / 2)); }, ": cut short"},
      {"\\xFF first", [&] { write("\xff" + whole); }, ": line 1 unreadable"},
      {"signal line not UTF-8", [&] { write("SIGSEGV (11) \xc3\n" + whole.substr(whole.find('\n') + 1)); },
       ": line 1 unreadable"},
      {"frame not UTF-8", [&] { write(whole + "frame 0 1\xc3(\n"); }, ": line 6 unreadable"},
  };
  auto guard = init_error_monitoring(false, env_of(enabled()));
  ASSERT_TRUE(guard);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(data_.path())) {
      if (e.path().filename().string().starts_with("crash-pending.txt.")) std::filesystem::remove_all(e.path());
    }
    c.plant();
    logging::CaptureSink capture(logging::Level::kWarn);
    send_pending_crash_report();
    const auto warned = capture.find("pending crash record ignored");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), record.string() + c.what);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record)));
    const std::string kept = warned[0].field("kept_as").value_or("");
    EXPECT_TRUE(kept.starts_with(record.string() + ".unreadable-")) << kept;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept)));
    std::ifstream victim_text(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim_text), {}), "signal 11");
    capture.clear();
    send_pending_crash_report();
    EXPECT_TRUE(capture.events().empty()) << "named once";
  }
  guard.reset();
  EXPECT_TRUE(server_.requests().empty());

  // The name is free for the next crash's record, and the next start sends that.
  EXPECT_EQ(run_crash_helper(enabled(), "11").signal, SIGSEGV);
  EXPECT_EQ(first_line(file_text(record)), "SIGSEGV (11)");
  EXPECT_EQ(run_crash_helper(enabled(), "send-pending").exit_code, 0);
  EXPECT_EQ(events(1).size(), 1u);
}

TEST_F(Reporting, ARecordAsLargeAsTheHandlerWritesIsSent) {
  std::string frames;
  while (frames.size() + 11 + 64 <= kMaxPendingCrashBytes) frames += "frame 0 10\n";
  // The module's path fills the record to its largest size.
  std::string text = "SIGSEGV (11)\nmodule 0 1000 2000 0 - /x";
  text += std::string(kMaxPendingCrashBytes - text.size() - 1 - frames.size(), 'x') + "\n" + frames;
  ASSERT_EQ(text.size(), kMaxPendingCrashBytes);
  std::ofstream(data_.path() / std::string(kPendingCrashFile)) << text;
  auto guard = init_error_monitoring(false, env_of(enabled()));
  ASSERT_TRUE(guard);
  send_pending_crash_report();
  guard.reset();
  const auto sent = events(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("exception").at("values").at(0).at("stacktrace").at("frames").as_array().size(),
            kMaxStackFrames);
}

// A record is a file from outside, and the paths in it name the user: what leaves is each
// module's file name, redacted, in valid UTF-8 JSON, with its frames and build id.
TEST_F(Reporting, APlantedRecordSendsNoPathSecretOrBadByte) {
  const struct {
    const char* name;
    std::string signal;
    std::string path;
    const char* eol;
    std::string code_file;
  } cases[] = {
      {"installed under home", "SIGSEGV (11)", "/home/maria.schmidt/.local/share/tolv-app/bin/tolv-service", "\n",
       "tolv-service"},
      {"key in a folder", "SIGSEGV (11)", "/opt/api_key=sk_live_51Hq/lib/libtolv.so", "\n", "libtolv.so"},
      {"key as the name", "SIGSEGV (11)", "/opt/tolv/api_key=sk_live_51Hq", "\n", "[redacted-token]"},
      {"password in a folder", "SIGSEGV (11)", "/srv/password=hunter2/libtolv.so", "\n", "libtolv.so"},
      {"password as the name", "SIGSEGV (11)", "/srv/tolv/password=hunter2", "\n", "[redacted-token]"},
      {"bearer in a folder", "SIGSEGV (11)", "/opt/Authorization: Bearer abcdefghijklmnop/libtolv.so", "\n",
       "libtolv.so"},
      {"bearer in the name", "SIGSEGV (11)", "/opt/tolv/lib Authorization: Bearer abcdefghijklmnop", "\n",
       "lib [redacted-token]"},
      {"drive path", "SIGSEGV (11)", "C:\\Users\\maria\\AppData\\Local\\Tolv\\tolv-service.exe", "\n",
       "tolv-service.exe"},
      {"share path", "SIGSEGV (11)", "\\\\fileserver\\maria\\SECRETPW\\tolv\\tolv-service.exe", "\n",
       "tolv-service.exe"},
      {"not UTF-8", "SIGSEGV (11)", "/opt/\xff\xfe\xc3(/x\xed\xa0\x80.so", "\n", "x\ufffd\ufffd\ufffd.so"},
      {"CR LF", "SIGSEGV (11)", "/lib/x86_64-linux-gnu/libc.so.6", "\r\n", "libc.so.6"},
  };
  const auto record = data_.path() / std::string(kPendingCrashFile);
  auto guard = init_error_monitoring(false, env_of(enabled()));
  ASSERT_TRUE(guard);
  for (const auto& c : cases) {
    std::ofstream(record, std::ios::binary) << c.signal << c.eol << "module 0 7f5140527000 16000 40000 "
                                            << "68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434 " << c.path << c.eol
                                            << "frame 0 10" << c.eol << "frame - 7ffc0c4a1230" << c.eol
                                            << "frame 0 2a" << c.eol;
    send_pending_crash_report();
  }
  guard.reset();
  ASSERT_TRUE(server_.wait_for_requests(std::size(cases)));
  const auto requests = server_.requests_to("POST", "/api/42/envelope/");
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& body = requests[i].body;
    EXPECT_TRUE(util::is_valid_utf8(body));
    for (const char* secret : {"/home/", "maria", "schmidt", "sk_live", "hunter2", "abcdefghijklmnop", "SECRETPW",
                               "fileserver", "Users", "\\r", "/opt/", "/lib/"}) {
      EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
    }
    const json::object event = json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1)).as_object();
    const auto& exception = event.at("exception").at("values").at(0);
    EXPECT_EQ(exception.at("value").as_string(), "previous run ended by SIGSEGV (11)");
    EXPECT_EQ(exception.at("stacktrace"), json::parse(R"({"frames": [{"instruction_addr": "0x7f514052702a"},
        {"instruction_addr": "0x7ffc0c4a1230"}, {"instruction_addr": "0x7f5140527010"}]})"));
    const json::value image = json::parse(R"({"type": "elf", "code_id": "68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434",
        "debug_id": "e20a2268-5dc6-c165-b6aa-a12fa6765a6e", "image_addr": "0x7f5140527000", "image_size": 90112,
        "image_vmaddr": "0x40000"})");
    json::object expected = image.as_object();
    expected["code_file"] = c.code_file;
    EXPECT_EQ(event.at("debug_meta").at("images"), json::array{expected}) << json::serialize(event.at("debug_meta"));
  }
}

// A record is a file from outside: one the handler could not have written is taken as a
// whole or not at all. A record cut short ends inside a line, which may still look whole
// ("frame 0 1a2b" of "frame 0 1a2b3f"); one that went through a CR LF system has a CR
// before each line feed.
TEST(ReadCrashRecord, TakesAWholeRecordOrNothing) {
  const std::string head = "SIGSEGV (11)\nmodule 0 1000 200000 0 0a0b /opt/a b\n";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> addresses;  // of the frames, when it reads
    std::string error;                     // why it does not, else empty
  } cases[] = {
      {"whole", head + "frame 0 10\nframe - 7fff0000\nframe 0 1a2b3f\n", {0x1010, 0x7fff0000, 0x1a3b3f}, ""},
      {"CR LF", "SIGSEGV (11)\r\nmodule 0 1000 200000 0 0a0b /opt/a b\r\nframe 0 10\r\nframe - 7fff0000\r\n",
       {0x1010, 0x7fff0000}, ""},
      {"no frames", head, {}, ""},
      {"unused module", head + "module 1 300000 10 0 - /unused\nframe 0 10\n", {0x1010}, ""},
      {"module the loader named none", "SIGSEGV (11)\nmodule 0 1000 10 0 - \nframe 0 4\n", {0x1004}, ""},
      {"signal of no name", "signal (99)\n", {}, ""},
      {"empty", "", {}, "empty"},
      {"blank lines", "\n\n", {}, "line 1 unreadable"},
      {"frame cut", head + "frame 0 10\nframe 0 1a2b", {}, "cut short"},
      {"module cut", "SIGSEGV (11)\nmodule 0 1000 2000 0 - /opt/a.s", {}, "cut short"},
      {"signal cut", "SIGBUS (7)", {}, "cut short"},
      {"CR LF cut", head + "frame 0 10\r\nframe 0 20\r", {}, "cut short"},
      {"NULs", std::string(64, '\0'), {}, "cut short"},
      {"NULs with a line feed", std::string(63, '\0') + "\n", {}, "line 1 unreadable"},
      {"\\xFF first", "\xff" + head, {}, "line 1 unreadable"},
      {"signal line too long", "SIGSEGV (11) and far more than thirty-two bytes\n", {}, "line 1 unreadable"},
      {"signal name too long", "SIGSEGVSIGSEGVSIGSEGV (11)\n", {}, "line 1 unreadable"},
      {"signal number not decimal", "SIGSEGV (b)\n", {}, "line 1 unreadable"},
      {"signal line not UTF-8", "SIGSEGV (11) \xc3\n", {}, "line 1 unreadable"},
      {"module taken twice", head + "module 0 5000 1000 0 - /taken/twice\n", {}, "line 3 unreadable"},
      {"module size not hex", "SIGSEGV (11)\nmodule 2 10 zz 0 - /bad-size\n", {}, "line 2 unreadable"},
      {"odd build id", "SIGSEGV (11)\nmodule 3 10 20 0 abc /odd\n", {}, "line 2 unreadable"},
      {"module past the table", "SIGSEGV (11)\nmodule 256 10 20 0 - /past\n", {}, "line 2 unreadable"},
      {"module without a path", "SIGSEGV (11)\nmodule 4 10 20 0 -\n", {}, "line 2 unreadable"},
      {"module path holding a CR", "SIGSEGV (11)\nmodule 0 1000 10 0 - /a\r\r\n", {}, "line 2 unreadable"},
      {"module path longer than kept",
       "SIGSEGV (11)\nmodule 0 1000 10 0 - /" + std::string(kMaxModulePathBytes, 'x') + "\n", {},
       "line 2 unreadable"},
      {"module past the address space", "SIGSEGV (11)\nmodule 0 ffffffffffffff00 101 0 - /wrap\n", {},
       "line 2 unreadable"},
      {"modules overlapping", head + "module 1 200fff 10 0 - /overlap\n", {}, "line 3 unreadable"},
      {"module after a frame", head + "frame 0 10\nmodule 1 300000 10 0 - /late\n", {}, "line 4 unreadable"},
      {"frame of no module", head + "frame 9 5\n", {}, "line 3 unreadable"},
      {"frame outside its module", head + "frame 0 200000\n", {}, "line 3 unreadable"},
      {"frame of no module inside one", head + "frame - 1010\n", {}, "line 3 unreadable"},
      {"frame before its module", "SIGSEGV (11)\nframe 0 10\nmodule 0 1000 2000 0 - /a\n", {},
       "line 2 unreadable"},
      {"frame not hex", head + "frame 0 xyz\n", {}, "line 3 unreadable"},
      {"frame with more", head + "frame 0 20 30\n", {}, "line 3 unreadable"},
      {"frame without address", head + "frame 0\n", {}, "line 3 unreadable"},
      {"frame not UTF-8", head + "frame 0 1\xc3(\n", {}, "line 3 unreadable"},
      {"anything else", head + "anything else\n", {}, "line 3 unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_crash_record(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->signal(), first_line(c.text).substr(0, first_line(c.text).find('\r')));
    std::vector<std::uint64_t> addresses;
    for (const StackFrame& frame : read->stack.frames) addresses.push_back(frame.instruction_addr);
    EXPECT_EQ(addresses, c.addresses);
    if (!c.addresses.empty() && c.addresses[0] == 0x1010) {
      ASSERT_EQ(read->stack.images.size(), 1u);
      EXPECT_EQ(read->stack.images[0].code_file, "/opt/a b");
      EXPECT_EQ(read->stack.images[0].build_id, (std::vector<std::uint8_t>{0x0a, 0x0b}));
      EXPECT_EQ(read->stack.images[0].image_size, 0x200000u);
    }
  }
}

// What the handler writes of `record`: its modules as the handler's table, its frames.
std::string written_record(const CrashRecord& record) {
  auto table = std::make_unique<ModuleTable>();
  for (const DebugImage& image : record.stack.images) {
    LoadedModule& module = table->modules[table->count++];
    module.image_addr = image.image_addr;
    module.image_size = image.image_size;
    module.image_vmaddr = image.image_vmaddr;
    module.build_id_size = image.build_id.size();
    std::ranges::copy(image.build_id, module.build_id.begin());
    module.path_size = image.code_file.size();
    std::ranges::copy(image.code_file, module.path.begin());
  }
  std::vector<const void*> frames;
  for (const StackFrame& frame : record.stack.frames) {
    frames.push_back(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(frame.instruction_addr)));
  }
  util::TempDir dir("tolv-crash-record");
  const auto path = dir / "record";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  write_crash_record_of(fd, record.signal_name, record.signal_number, table.get(), frames);
  ::close(fd);
  return file_text(path);
}

// Whatever the reader takes, the handler's writer writes back, changed, to read the same:
// spellings the handler does not write (CR LF, leading zeros, capitals, an empty build id),
// a module the loader named none, modules listed unused or out of order, more frames than
// are kept, and a module of this process, whose frames are named.
TEST(ReadCrashRecord, WhatItReadsItsWriterWritesBackToReadTheSame) {
  refresh_loaded_modules();
  const auto own = loaded_module_at(reinterpret_cast<std::uintptr_t>(&build_id_in_file));
  ASSERT_TRUE(own);
  std::string own_build_id;
  for (const std::uint8_t b : own->build_id_bytes()) own_build_id += fmt::format("{:02x}", b);
  const std::uint64_t own_offset = reinterpret_cast<std::uintptr_t>(&build_id_in_file) - own->image_addr;
  std::string many_frames = "SIGSEGV (11)\nmodule 0 1000 1000 0 - /opt/x\n";
  for (std::size_t i = 0; i < kMaxStackFrames + 5; ++i) many_frames += fmt::format("frame 0 {:x}\n", i);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"as the handler writes it", "SIGSEGV (11)\nmodule 0 1000 2000 0 0a0b /opt/a b\nframe 0 10\nframe - 7fff0000\n"},
      {"CR LF", "SIGBUS (7)\r\nmodule 0 1000 2000 0 - /opt/a\r\nframe 0 10\r\n"},
      {"leading zeros and capitals", "SIGSEGV (011)\nmodule 007 0000A000 00FF 0 0A0B /opt/A\nframe 07 0F\n"},
      {"empty build id", "SIGSEGV (11)\nmodule 0 1000 10 0  /opt/a\nframe 0 1\n"},
      {"module the loader named none", "SIGSEGV (11)\nmodule 0 1000 10 0 - \nframe 0 4\n"},
      {"path with spaces at its end", "SIGSEGV (11)\nmodule 0 1000 10 0 - /opt/a b  \nframe 0 4\n"},
      {"modules unused and out of order",
       "ABCDEFGHIJKLMNOP (4294967295)\nmodule 9 9000 10 0 - /nine\nmodule 3 3000 10 0 - /three\n"
       "module 5 5000 10 0 - /unused\nframe 9 1\nframe 3 2\nframe 9 3\nframe - 10\n"},
      {"more frames than kept", many_frames},
      {"a module of this process",
       fmt::format("SIGSEGV (11)\nmodule 0 {:x} {:x} {:x} {} {}\nframe 0 {:x}\nframe 0 {:x}\n", own->image_addr,
                   own->image_size, own->image_vmaddr, own_build_id, own->path_text(), own_offset, own_offset + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_crash_record(c.text);
    ASSERT_TRUE(read) << read.error();
    CrashRecord changed = *read;
    changed.signal_name = "SIGABRT";
    changed.signal_number = 6;
    for (DebugImage& image : changed.stack.images) {
      if (!image.code_file.empty()) image.code_file += ".old";
    }
    const std::string text = written_record(changed);
    const auto again = read_crash_record(text);
    ASSERT_TRUE(again) << again.error() << "\n" << text;
    EXPECT_EQ(again->signal(), "SIGABRT (6)");
    EXPECT_EQ(again->stack, changed.stack) << text;
  }
  // The frames of this process's module are named, on both reads.
  const auto named = read_crash_record(cases[std::size(cases) - 1].text);
  ASSERT_TRUE(named);
  EXPECT_NE(named->stack.frames[0].function.find("build_id_in_file"), std::string::npos);
}

TEST(LoadedModules, NameTheModuleOfAnAddressWithItsBuildId) {
  refresh_loaded_modules();
  const auto own = loaded_module_at(reinterpret_cast<std::uintptr_t>(&build_id_in_file));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->path_text(), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(elf_code_id(own->build_id_bytes()), build_id_in_file("/proc/self/exe"));
  const auto same = loaded_module_with_build_id(own->build_id_bytes());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->image_addr, own->image_addr);

  const auto libc = loaded_module_at(reinterpret_cast<std::uintptr_t>(&::getpid));
  ASSERT_TRUE(libc);
  EXPECT_NE(libc->path_text().find("libc"), std::string_view::npos);
  EXPECT_FALSE(libc->contains(own->image_addr));
  int on_the_stack = 0;
  EXPECT_FALSE(loaded_module_at(reinterpret_cast<std::uintptr_t>(&on_the_stack)));
}

// A path longer than the table holds keeps its end: the report names the module by its file
// name, never by a folder where the kept bytes would have stopped.
TEST(LoadedModules, KeepTheEndOfALongPathSoItsFileNameIsReported) {
  // Folders under a home, each naming the user, then the file: `bytes` in all.
  const auto under_home = [](std::size_t bytes, std::string_view file) {
    const std::size_t folders = bytes - 1 - file.size();
    std::string path = "/home/maria.schmidt";
    for (int i = 2; path.size() < folders; ++i) path += fmt::format("/maria.schmidt-{}-{}", i, std::string(200, 'x'));
    path.resize(folders);
    if (path.back() == '/') path.back() = 'y';
    return path + "/" + std::string(file);
  };
  const struct {
    const char* name;
    std::string path;
    std::string code_file;
  } cases[] = {
      {"3,982 bytes", under_home(3982, "tolv-service"), "tolv-service"},
      {"one byte past the table", under_home(kMaxModulePathBytes + 1, "libtolv.so.1"), "libtolv.so.1"},
      {"as long as the table", under_home(kMaxModulePathBytes, "libtolv.so.1"), "libtolv.so.1"},
      {"the longest name a folder takes", under_home(4000, std::string(255, 'n')), std::string(255, 'n')},
      {"the end starting on its separator", under_home(1000, std::string(kMaxModulePathBytes - 1, 'n')),
       std::string(kMaxModulePathBytes - 1, 'n')},
      {"a name longer than the table", under_home(1000, std::string(600, 'n')), std::string(kMaxModulePathBytes, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view kept = kept_module_path(c.path);
    EXPECT_LE(kept.size(), kMaxModulePathBytes);
    EXPECT_TRUE(c.path.ends_with(kept));
    EventFacts facts;
    facts.exception_type = "T";
    facts.stack.frames = {{0x1010, ""}};
    facts.stack.images = {{.code_file = std::string(kept), .build_id = {0xab}, .image_addr = 0x1000, .image_size = 1}};
    const json::object event = scrub_crash_event(build_event(facts, "1.0.0"));
    EXPECT_EQ(event.at("debug_meta").at("images").at(0).at("code_file"), c.code_file.c_str());
    const std::string sent = json::serialize(event);
    EXPECT_EQ(sent.find("maria"), std::string::npos) << sent;
  }
}

// An image is named by its file name alone: its folders may name the user, and its build id
// is what identifies it.
TEST(BuildEvent, ListsTheImagesOfItsFramesByTheirBuildIds) {
  EventFacts facts;
  facts.exception_type = "T";
  facts.stack.frames = {{0x7f5140527010, "inner"}, {0x55d0c0a01234, ""}};
  facts.stack.images = {
      {.code_file = "/lib/x86_64-linux-gnu/libgcc_s.so.1",
       .build_id = {0x68, 0x22, 0x0a, 0xe2, 0xc6, 0x5d, 0x65, 0xc1, 0xb6, 0xaa,
                    0xa1, 0x2f, 0xa6, 0x76, 0x5a, 0x6e, 0xc2, 0xf5, 0xf4, 0x34},
       .image_addr = 0x7f5140527000,
       .image_size = 90112,
       .image_vmaddr = 0x40000},
      // An 8-byte id (lld's default) fills the GUID with zeros.
      {.code_file = "/opt/tolv/tolv-service",
       .build_id = {0xf7, 0x3c, 0x6d, 0x3d, 0x2c, 0xd9, 0x5f, 0x08},
       .image_addr = 0x55d0c0a00000,
       .image_size = 0x2b4000},
      {.code_file = "/no/build-id", .build_id = {}, .image_addr = 0x1000, .image_size = 0x1000},
  };
  const json::object event = build_event(facts, "1.0.0");
  EXPECT_EQ(event.at("exception").at("values").at(0).at("stacktrace"), json::parse(R"({"frames": [
      {"instruction_addr": "0x55d0c0a01234"},
      {"instruction_addr": "0x7f5140527010", "function": "inner"}]})"));
  EXPECT_EQ(event.at("debug_meta"), json::parse(R"({"images": [
      {"type": "elf", "code_file": "libgcc_s.so.1",
       "code_id": "68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434", "debug_id": "e20a2268-5dc6-c165-b6aa-a12fa6765a6e",
       "image_addr": "0x7f5140527000", "image_size": 90112, "image_vmaddr": "0x40000"},
      {"type": "elf", "code_file": "tolv-service",
       "code_id": "f73c6d3d2cd95f08", "debug_id": "3d6d3cf7-d92c-085f-0000-000000000000",
       "image_addr": "0x55d0c0a00000", "image_size": 2834432},
      {"type": "elf", "code_file": "build-id", "image_addr": "0x1000", "image_size": 4096}]})"))
      << json::serialize(event.at("debug_meta"));
}

// A module's file name is any text its installer chose: it is redacted as a message is.
TEST(ScrubCrashEvent, RedactsEachModulesFileName) {
  const struct {
    const char* file_name;
    const char* code_file;
  } cases[] = {
      {"token=key: 3c3e99", "[redacted-token]"},
      {"lib password=X-Api-Token: s3cr3tvalue99.so", "lib [redacted-token]"},
      {"token=Bearer k'Bearer gklmtokl", "[redacted-token]"},
      {"key=Basic +Basic +++++fet", "[redacted-token]"},
      {"Authorization:x Bearer Bearer cjklmnop", "[redacted-token]"},
      {"Bearer abcdefgh.token=(s3cr3tvalue99)", "[redacted-token]"},
      {"libtolv.so.1", "libtolv.so.1"},
  };
  for (const auto& c : cases) {
    const json::object image{{"code_file", std::string("/opt/tolv/") + c.file_name}};
    const json::object scrubbed =
        scrub_crash_event(json::object{{"debug_meta", json::object{{"images", json::array{image}}}}});
    EXPECT_EQ(scrubbed.at("debug_meta").at("images").at(0).at("code_file"), c.code_file) << c.file_name;
  }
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
    "threads": {"values": [{"id": 1, "stacktrace": {"frames": [{"vars": {"v": 1}}]}}]},
    "debug_meta": {"images": [
      {"type": "elf", "code_file": "/home/alice/.local/bin/tolv-service", "code_id": "ab"},
      {"type": "elf", "code_file": "C:\\Users\\alice\\tolv.dll"},
      {"type": "elf", "code_file": "/opt/tolv/api_key=sk_live_51Hq"},
      {"type": "elf", "code_file": "/opt/tolv/"},
      {"type": "elf", "code_id": "cd"}]}
  })").as_object();
  // Bytes that are not UTF-8, where a parser lets none in.
  event["debug_meta"].as_object()["images"].as_array().push_back(
      json::object{{"code_file", "/opt/\xff\xfe/lib\xed\xa0\x80.so"}});
  event["tags"].as_object()["b\xc3"] = "v\xff";
  const json::object scrubbed = scrub_crash_event(event);
  const json::value expected = json::parse(R"({
    "event_id": "e", "level": "fatal", "release": "r", "environment": "prod", "tags": {"a": "b", "b\ufffd": "v\ufffd"},
    "contexts": {"os": {"name": "Linux"}}, "fingerprint": ["x"],
    "message": "[redacted-token] failed",
    "logentry": {"message": "at [redacted-path]"},
    "exception": {"values": [
      {"type": "T", "value": "[redacted-token]",
       "stacktrace": {"frames": [{"function": "f"}]},
       "raw_stacktrace": {"frames": [{}]}},
      {"type": "U"}]},
    "stacktrace": {"frames": [{"function": "g"}]},
    "threads": {"values": [{"id": 1, "stacktrace": {"frames": [{}]}}]},
    "debug_meta": {"images": [
      {"type": "elf", "code_file": "tolv-service", "code_id": "ab"},
      {"type": "elf", "code_file": "tolv.dll"},
      {"type": "elf", "code_file": "[redacted-token]"},
      {"type": "elf"},
      {"type": "elf", "code_id": "cd"},
      {"code_file": "lib\ufffd\ufffd\ufffd.so"}]}
  })");
  EXPECT_EQ(json::value(scrubbed), expected) << json::serialize(scrubbed);
}

}  // namespace
}  // namespace tolv::error_monitoring
