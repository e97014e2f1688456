// Runs the built tolv-service for its command line: output streams and exit status.

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "main/shutdown_event.hpp"
#include "platform/named_event.hpp"
#include "util/temp_dir.hpp"

// The test's own environment, copied entry by entry into the child's by run_service.
extern char** environ;

namespace tolv::main {
namespace {

namespace fs = std::filesystem;

// status is the exit code, or 128 plus the signal number when the child died of a signal; it stays
// -1 when the spawn failed.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// How a run that starts the service is ended: the named shutdown event (`core`) or a
// signal, each sent once the service is ready for it.
enum class Stop { kNone, kShutdownEvent, kCtrlC, kSigterm, kSighup };

// `signo` is caught (the service's handler is in place).
bool catches(pid_t pid, int signo) {
  // Reads the SigCgt line of /proc/<pid>/status, a hex mask with bit signo-1 set once a handler
  // for signo is installed; SIGTERM (15), for example, is bit 14. A missing file or line gives
  // false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // substr(7) drops "SigCgt:"; stoull skips the whitespace before the digits.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signo - 1)) & 1u;
    }
  }
  return false;
}

// Sends the stop once the service can take it; true when sent.
bool try_stop(pid_t pid, Stop stop) {
  if (stop == Stop::kShutdownEvent) {
    // Opening fails until the service has created its event, so false here makes the caller try
    // again on its next turn.
    auto event = platform::NamedEvent::open(core_shutdown_event_name(static_cast<std::uint32_t>(pid)));
    return event && (*event)->set().has_value();
  }
  const int signo = stop == Stop::kCtrlC ? SIGINT : stop == Stop::kSigterm ? SIGTERM : SIGHUP;
  // A signal sent before the handler is in place would take its default action and end the process
  // abruptly, so the kill waits until catches reports the handler.
  return catches(pid, signo) && ::kill(pid, signo) == 0;
}

// Starts the binary with `args` and the environment `env` (the test's own, with these
// values set; nullopt unsets the variable) and collects both streams.
using Env = std::map<std::string, std::optional<std::string>>;
// Spawns the binary, drains both pipes with poll until both reach end of file while sending the
// stop as it becomes possible, then reaps the child and records its status.
Outcome run_service(const std::vector<std::string>& args, const Env& env, Stop stop = Stop::kNone) {
  std::vector<std::string> env_text;
  // Inherited entries whose name appears in env are dropped here; only set values are added back
  // below, so nullopt leaves the variable unset and a value replaces the inherited one.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // envp and argv point into the strings of env_text and argv_text, which must not change until
  // posix_spawn has copied them.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{TOLV_SERVICE_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the child; the dup2 copies onto 1 and 2
  // do not carry the flag, so only those stay open there.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The child's standard input is /dev/null, so it reads nothing from the test's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends were closed just above; had they stayed open, the reads would never
  // see end of file and the loop would run to the deadline.
  Outcome run;
  // On a failed spawn the Outcome keeps status -1 and empty streams, and nothing is waited on.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  // Only ends a hung run; normal runs finish when both streams close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // safety net only
  bool stop_pending = stop != Stop::kNone;
  // The event's name holds only the pid: a service killed earlier leaves its event
  // behind, and one that got the same pid may still be starting. A set can land on
  // that leftover, which the service then replaces with its own, so the event is
  // set every turn until the service ends. A signal reaches this process alone.
  const bool stop_again = stop == Stop::kShutdownEvent;
  // Ends when both streams have closed or the 60 s deadline has passed.
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // A sent signal clears stop_pending; a set shutdown event keeps it, as stop_again is true only
    // for the event.
    if (stop_pending && try_stop(pid, stop)) stop_pending = stop_again;
    // Polls every 10 ms while a stop is still to be sent, so it goes out soon after the service is
    // ready, otherwise every second; a timeout or error just loops back to the deadline check.
    if (::poll(fds, 2, stop_pending ? 10 : 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // A read of 0 (end of file) or an error closes that stream and takes it out of the poll set
      // by setting its fd to -1, which poll ignores.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Closes whatever is still open when the deadline ended the loop.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // A stream still open means the deadline passed with the child alive.
  if (open_fds > 0) {
    // Waiting on would hang the whole run: end it here and say so.
    ADD_FAILURE() << argv[0] << " did not end within the safety net; killed";
    ::kill(pid, SIGKILL);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Matches the shell's convention, so a child killed by SIGKILL reports 137.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh temporary folder that serves as XDG_DATA_HOME, so logs from different
// tests never mix.
class ServiceBinary : public ::testing::Test {
 protected:
  // Logs go below the test's own folder unless a case says otherwise.
  Env env(Env extra = {}) const {
    // try_emplace keeps any value a case passed in extra and fills in only the missing ones: logs
    // under home_, VITE_PRODUCT_BRAND unset, NO_COLOR set to "1".
    extra.try_emplace("XDG_DATA_HOME", home_.string());
    extra.try_emplace("VITE_PRODUCT_BRAND", std::nullopt);
    extra.try_emplace("NO_COLOR", "1");
    return extra;
  }
  // Where the service puts its logs under XDG_DATA_HOME when no --log-dir is given.
  fs::path default_logs() const { return home_ / "TOLV" / "logs"; }

  // temp_ is declared before home_, so it is built first and home_ can read its path.
  util::TempDir temp_{"tolv-binary"};
  fs::path home_ = temp_.path();
};

// One table row; fields follow this order in the table's brace lists, and out_empty or err_empty
// demand the stream be exactly empty.
struct Expect {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;      // each must occur in standard output
  std::vector<std::string> err_has;      // each must occur in standard error
  std::vector<std::string> out_lacks;    // none may occur in standard output
  bool out_empty = false;
  bool err_empty = false;
  Stop stop = Stop::kNone;  // how a run that starts the service is ended
};

// A `core` start on a port of its own, so runs never collide on the default one.
std::vector<std::string> core_args(std::vector<std::string> extra = {}) {
  // Port 0 lets the system choose a free port on loopback.
  std::vector<std::string> args{"core", "--control-endpoint", "tcp://127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

constexpr std::string_view kAbout = "Project Corvan - Gaming Client";
// Option names and help markers that core's help must not show.
const std::vector<std::string> kCoreHidden = {
    "--startup-launch", "--notification-product-name", "--notification-app-id", "--client-id",
    "--target-process", "--forwarding-decision-budget-ms", "--route-provider-vexor-request-timeout-ms",
    "--direct-vs-overlay", "Compatibility flag", "Hidden test/e2e hook"};

// Parse errors exit 2 with their text on standard error and nothing on standard output; help exits
// 0 on standard output alone; validation failures exit 1 with a [FATAL] line and an "Error: " line
// on standard error; started runs exit 0 with both streams empty.
TEST_F(ServiceBinary, CommandLineTable) {
  const std::vector<Expect> table = {
      {{}, 2, {}, {std::string(kAbout), "core", "cli", "help"}, {}, true, false},
      {{"--help"}, 0,
       {std::string(kAbout), "Run with a local gRPC control plane for the TOLV shell",
        "Run headless with API credentials supplied as CLI flags", "help"},
       {}, {}, false, true},
      {{"-h"}, 0, {std::string(kAbout)}, {}, {}, false, true},
      {{"core", "--help"}, 0, {"--control-endpoint,--grpc-listen", "--target-exe", "--log-dir", "tcp://127.0.0.1:50051"},
       {}, kCoreHidden, false, true},
      {{"help", "core"}, 0, {"--control-endpoint,--grpc-listen", "--local-api-token"}, {}, kCoreHidden, false, true},
      {{"cli", "--help"}, 0,
       {"--disable-api-websocket", "-u,--api-url", "-t,--api-token", "--target-exe", "--profile-id", "--sdr",
        "--startup-sdr-route-report", "--log-dir", "--log-filter"},
       {}, {",--target-process", "--client-id", "--ui-port", "--mock-port", "--direct-vs-overlay"}, false, true},
      {{"help"}, 0, {std::string(kAbout)}, {}, {}, false, true},
      {{"help", "nope"}, 2, {}, {"unrecognized subcommand 'nope'"}, {}, true, false},
      {{"--version"}, 2, {}, {"'--version'", "Usage: tolv-service"}, {}, true, false},
      {{"frobnicate"}, 2, {}, {"unrecognized subcommand 'frobnicate'"}, {}, true, false},
      {{"core", "extra"}, 2, {}, {"extra", "Usage: tolv-service core"}, {}, true, false},
      {{"core", "--client-id", "0x"}, 2, {}, {"cannot parse integer from empty string", "--client-id"}, {}, true, false},
      {{"core", "--client-id=-1"}, 2, {}, {"invalid digit found in string"}, {}, true, false},
      {{"core", "--client-id", "   "}, 2, {}, {"client id must not be empty"}, {}, true, false},
      {{"core", "--control-endpoint", " \t"}, 2, {}, {"local control endpoint must not be empty"}, {}, true, false},
      {{"core", "--grpc-listen", "tcp://localhost:1"}, 2, {}, {"invalid TCP local control endpoint: localhost:1"}, {}, true, false},
      {{"core", "--sdr=yes"}, 2, {}, {"'--sdr'"}, {}, true, false},
      {{"core", "--sdr", "--sdr"}, 2, {}, {"--sdr"}, {}, true, false},
      {{"core", "--target-exe", "a", "--target-exe", "b"}, 2, {}, {"--target-exe"}, {}, true, false},
      {{"core", "--profile-id", "256"}, 2, {}, {"number too large to fit in target type"}, {}, true, false},
      {{"core", "--profile-id=-1"}, 2, {}, {"invalid digit found in string"}, {}, true, false},
      {{"core", "--direct-vs-overlay-target-sample-count", "4294967296"}, 2, {}, {"number too large"}, {}, true, false},
      {{"core", "--local-proxy-listen", "127.0.0.1:9000"}, 2, {}, {"--local-proxy-listen", "--local"}, {}, true, false},
      {{"core", "--local", "--local-proxy-listen", "localhost:9000"}, 2, {}, {"invalid socket address syntax"}, {}, true, false},
      {{"core", "--local", "--local-proxy-destination", "1.2.3.4:5"}, 2, {}, {"--local-proxy-listen"}, {}, true, false},
      {{"core", "--local", "--local-api-token", "x"}, 2, {}, {"--local-api-url"}, {}, true, false},
      {{"core", "--api-url", "http://h"}, 2, {}, {"--api-url"}, {}, true, false},
      {{"cli", "--control-endpoint", "tcp://127.0.0.1:1"}, 2, {}, {"--control-endpoint"}, {}, true, false},
      {{"cli", "--local"}, 2, {}, {"--local"}, {}, true, false},
      {{"cli", "--ui-port", "70000"}, 2, {}, {"number too large"}, {}, true, false},
      // Parsed, then refused by validation.
      {{"core", "--forwarding-decision-budget-ms", "0"}, 1, {},
       {"[FATAL] --forwarding-decision-budget-ms must be greater than zero\n"
        "Error: \"--forwarding-decision-budget-ms must be greater than zero\"\n"},
       {}, true, false},
      {{"core", "--grpc-listen", "tcp://0.0.0.0:50051"}, 1, {},
       {"[FATAL] TCP local control endpoints must use loopback (127.0.0.1 or ::1)\n"}, {}, true, false},
      {{"core", "--local", "--local-proxy-listen", "0.0.0.0:9000"}, 1, {},
       {"[FATAL] --local requires --local-proxy-listen and --local-proxy-destination\n"}, {}, true, false},
      {{"core", "--local", "--local-proxy-listen", "0.0.0.0:9", "--local-proxy-destination", "10.0.0.2:9"}, 1, {},
       {"[FATAL] --local requires --profile-id 1 (fake game)\n"}, {}, true, false},
      {{"cli"}, 1, {}, {"[FATAL] --api-url must be set\nError: \"--api-url must be set\"\n"}, {}, true, false},
      {{"cli", "--ui-port", "8080", "--mock-port", "1"}, 1, {}, {"[FATAL] --ui-port was removed in QVM-128."}, {}, true, false},
      {{"cli", "-u", "   ", "-t", "x"}, 1, {}, {"[FATAL] --api-url must not be empty\n"}, {}, true, false},
      {{"cli", "-u", "http://h"}, 1, {}, {"[FATAL] --api-token must be set\n"}, {}, true, false},
      // Starts; with standard output not a terminal and a working log directory, nothing reaches it.
      {core_args(), 0, {}, {}, {}, true, true, Stop::kShutdownEvent},
      {core_args({"--profile-id", "1", "--target-process", "game.exe"}), 0, {}, {}, {}, true, true,
       Stop::kShutdownEvent},
      {{"cli", "-u", "http://h/", "-t", "x"}, 0, {}, {}, {}, true, true, Stop::kCtrlC},
      // The termination signals end `core` in order, as the event does; `cli` takes SIGTERM too.
      {core_args(), 0, {}, {}, {}, true, true, Stop::kSigterm},
      {core_args(), 0, {}, {}, {}, true, true, Stop::kSighup},
      {core_args(), 0, {}, {}, {}, true, true, Stop::kCtrlC},
      {{"cli", "-u", "http://h/", "-t", "x"}, 0, {}, {}, {}, true, true, Stop::kSigterm},
  };
  // Each row runs a fresh process; the trace names the command line in any failure.
  for (const auto& c : table) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE("tolv-service " + label);
    const Outcome r = run_service(c.args, env(), c.stop);
    // Standard error is printed when the status differs, since it holds the reason.
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto& s : c.out_has) EXPECT_NE(r.out.find(s), std::string::npos) << "stdout lacks " << s << ":\n" << r.out;
    for (const auto& s : c.err_has) EXPECT_NE(r.err.find(s), std::string::npos) << "stderr lacks " << s << ":\n" << r.err;
    for (const auto& s : c.out_lacks) EXPECT_EQ(r.out.find(s), std::string::npos) << "stdout has " << s << ":\n" << r.out;
    if (c.out_empty) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err_empty) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// The bare start's standard error must equal, byte for byte, what --help prints to standard
// output.
TEST_F(ServiceBinary, BareStartPrintsTheSameHelpAsHelpButOnStandardError) {
  const Outcome bare = run_service({}, env());
  const Outcome help = run_service({"--help"}, env());
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(bare.err, help.out);
}

TEST_F(ServiceBinary, LogsBuildInfoToTheStableLogFile) {
  // --client-id 255 must be logged as 00000000000000FF: 16 upper-case hex digits.
  const Outcome r = run_service(core_args({"--client-id", "255"}), env(), Stop::kShutdownEvent);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = read_file(default_logs() / "tolv-service.log");
  EXPECT_NE(log.find(" INFO tolv_service: client build info client_instance_id=00000000000000FF version=0.1.0"),
            std::string::npos)
      << log;
  // The line starts with the UTC time: 2026-12-13T07:27:38.123Z.
  ASSERT_GE(log.size(), 25u);
  // Checks the timestamp's shape by fixed offsets: the dash after the four-digit year, the T after
  // the date, the dot after the seconds and the Z after three millisecond digits.
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[10], 'T');
  EXPECT_EQ(log[19], '.');
  EXPECT_EQ(log[23], 'Z');
}

TEST_F(ServiceBinary, TwoStartsGetDifferentInstanceIds) {
  std::vector<std::string> ids;
  // Separate log folders keep each run's id in its own file.
  for (const fs::path& dir : {home_ / "a", home_ / "b"}) {
    ASSERT_EQ(run_service(core_args({"--log-dir", dir.string()}), env(), Stop::kShutdownEvent).status, 0);
    const std::string log = read_file(dir / "tolv-service.log");
    const auto at = log.find("client_instance_id=");
    ASSERT_NE(at, std::string::npos) << log;
    // "client_instance_id=" is 19 characters, so the next 16 are the id's hex digits.
    ids.push_back(log.substr(at + 19, 16));
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(ServiceBinary, LogFileIsNamedAfterTheProductSlug) {
  // The brand "Tolv Beta" becomes the slug tolv-beta in the log file's name.
  ASSERT_EQ(run_service(core_args(), env({{"VITE_PRODUCT_BRAND", std::string("Tolv Beta")}}), Stop::kShutdownEvent).status, 0);
  EXPECT_TRUE(fs::exists(default_logs() / "tolv-beta-service.log"));
  // A brand of only spaces falls back to the plain tolv-service.log name.
  ASSERT_EQ(run_service(core_args(), env({{"VITE_PRODUCT_BRAND", std::string("   ")}}), Stop::kShutdownEvent).status, 0);
  EXPECT_TRUE(fs::exists(default_logs() / "tolv-service.log"));
}

TEST_F(ServiceBinary, UnusableLogDirectoryFallsBackToStandardOutput) {
  // A regular file where the log folder should be, so creating the folder fails with error 17 and
  // logs go to standard output.
  std::ofstream(home_ / "not-a-dir") << "x";
  const Outcome r = run_service(core_args({"--log-dir", (home_ / "not-a-dir").string()}), env(), Stop::kShutdownEvent);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[tolv-service] log dir unusable (" + (home_ / "not-a-dir").string() +
                       "): File exists (os error 17); continuing with stdout only\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("INFO tolv_service: client build info"), std::string::npos) << r.out;
  // NO_COLOR=1 from env() keeps escape sequences out of standard output.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // Colours follow NO_COLOR: unset or empty keeps them.
  const std::string below_file = (home_ / "not-a-dir" / "x").string();
  // A path below a regular file is again unusable, so logs stay on standard output; with NO_COLOR
  // unset or empty, INFO is green (\x1b[32m).
  for (const std::optional<std::string>& no_color : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const Outcome colored = run_service(core_args({"--log-dir", below_file}), env({{"NO_COLOR", no_color}}), Stop::kShutdownEvent);
    EXPECT_NE(colored.out.find("\x1b[32m INFO"), std::string::npos) << colored.out;
  }
}

TEST_F(ServiceBinary, InvalidFilterFallsBackToInfo) {
  // An invalid filter is reported on standard error and replaced by info, so the build info line
  // still reaches the log, here written straight into home_.
  const Outcome r = run_service(core_args({"--log-filter", "tolv_service=loud", "--log-dir", home_.string()}), env(),
                                   Stop::kShutdownEvent);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[tolv-service] invalid log filter 'tolv_service=loud': "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; falling back to 'info'\n"), std::string::npos) << r.err;
  EXPECT_NE(read_file(home_ / "tolv-service.log").find("client build info"), std::string::npos);
}

TEST_F(ServiceBinary, CredentialsNeverReachTheLog) {
  // Both tokens are passed on the command line with the trace filter; neither text may appear in
  // either log.
  const std::string api_token = "QVBJLXRva2VuLXNlY3JldA==";
  const std::string local_token = "local-token-secret-42";
  // The cli run points its API at loopback port 1 and is ended with Ctrl-C.
  ASSERT_EQ(run_service({"cli", "-u", "http://127.0.0.1:1", "-t", api_token, "--log-filter", "trace", "--log-dir",
                         (home_ / "cli").string()},
                        env(), Stop::kCtrlC)
                .status,
            0);
  // The core run uses the local mode with both proxy addresses and --profile-id 1, which its
  // validation requires.
  ASSERT_EQ(run_service(core_args({"--local", "--local-proxy-listen", "0.0.0.0:9", "--local-proxy-destination",
                                   "10.0.0.2:9", "--profile-id", "1", "--local-api-url", "http://api:8080",
                                   "--local-api-token", local_token, "--log-filter", "trace", "--log-dir",
                                   (home_ / "core").string()}),
                        env(), Stop::kShutdownEvent)
                .status,
            0);
  for (const auto& dir : {home_ / "cli", home_ / "core"}) {
    const std::string log = read_file(dir / "tolv-service.log");
    // An empty log would pass the checks below trivially, so it must hold something.
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(api_token), std::string::npos) << log;
    EXPECT_EQ(log.find(local_token), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tolv::main
