// Starts the built tolv-service and stops it the ways another process can: the named
// shutdown event (core), Ctrl-C (cli), or a start-up failure.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "platform/named_event.hpp"
#include "util/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Safety nets only; a healthy run takes a fraction of these. The sanitized service started
// beside a dozen others on two cores takes tens of seconds even to fail its validation.
constexpr auto kStartTimeout = 60s;
constexpr auto kStopTimeout = 60s;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string event_name(pid_t pid) { return "Local\\TOLV.TolvServiceCore.Shutdown." + std::to_string(pid); }

// One run of the service with its own data, log and output folder.
class Service {
 public:
  // `extra_env`: "NAME=value" entries set for this run only.
  Service(const fs::path& home, std::vector<std::string> args, std::vector<std::string> extra_env = {})
      : home_(home) {
    // A case may have put something else at the data folder's name.
    if (!fs::exists(fs::symlink_status(home_ / "data"))) fs::create_directories(home_ / "data");
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name != "CORVAN_SERVICE_DATA_DIR" && name != "XDG_DATA_HOME" && name != "VITE_PRODUCT_BRAND" &&
          name != "NO_COLOR" && name != "TOLV_SIMULATED_NF_SERVICE") {
        env_text.push_back(entry);
      }
    }
    env_text.push_back("CORVAN_SERVICE_DATA_DIR=" + (home_ / "data").string());
    env_text.push_back("XDG_DATA_HOME=" + home_.string());
    env_text.push_back("NO_COLOR=1");
    for (auto& e : extra_env) env_text.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), TOLV_SERVICE_BINARY);
    args.push_back("--log-dir");
    args.push_back(log_dir().string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (home_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (home_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
  }

  ~Service() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  pid_t pid() const { return pid_; }
  fs::path log_dir() const { return home_ / "logs"; }
  std::string log() const { return read_file(log_dir() / "tolv-service.log"); }
  std::string err() const { return read_file(home_ / "stderr"); }
  std::string out() const { return read_file(home_ / "stdout"); }

  // Waits until the log holds `line` (true), or the process ended or time ran out.
  bool wait_for_log(const std::string& line, std::chrono::steady_clock::duration timeout = kStartTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(line) != std::string::npos) return true;
      if (poll_exit()) return log().find(line) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The exit status, once the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::steady_clock::duration timeout = kStopTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!poll_exit() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return status_;
  }

  bool running() { return !poll_exit(); }

 private:
  bool poll_exit() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return true;
  }

  fs::path home_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A loopback port that nothing listens on right now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A loopback listener held for the test's lifetime.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::string loopback_endpoint(std::uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

bool semaphore_exists(pid_t pid) { return tolv::platform::NamedEvent::open(event_name(pid)).has_value(); }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Startup : public ::testing::Test {
 protected:
  fs::path dir(const std::string& name) const { return home_ / name; }

  tolv::util::TempDir home_{"tolv-startup"};
};

TEST_F(Startup, ValidationFailureEndsWithOneFatalLine) {
  Service service(dir("run"), {"core", "--forwarding-decision-budget-ms", "0"});
  ASSERT_EQ(service.wait_exit(), 1);
  const std::string err = service.err();
  EXPECT_EQ(count(err, "[FATAL] "), 1u) << err;
  EXPECT_EQ(err,
            "[FATAL] --forwarding-decision-budget-ms must be greater than zero\n"
            "Error: \"--forwarding-decision-budget-ms must be greater than zero\"\n");
  EXPECT_EQ(service.log().find("client build info"), std::string::npos);
}

// A fake error-reporting server and the settings of a production install that reports to it.
class FakeSentry {
 public:
  FakeSentry() { server_.script("POST", "/api/42/envelope/", tolv::control_plane::testing::ScriptedReply{.status = 200}); }

  std::vector<std::string> env() const {
    return {"CORVAN_SENTRY_ENVIRONMENT=prod", "CORVAN_SENTRY_RELEASE=9.9.9",
            "CORVAN_SENTRY_DSN=http://pub@127.0.0.1:" + std::to_string(server_.port()) + "/42"};
  }

  // The event of the one envelope received; empty (and a failure) for any other count.
  std::string only_event() {
    const auto sent = server_.requests_to("POST", "/api/42/envelope/");
    EXPECT_EQ(sent.size(), 1u) << "sent before the process ended";
    if (sent.size() != 1) return {};
    const std::string& body = sent[0].body;
    return body.substr(body.find('\n', body.find('\n') + 1) + 1);
  }

 private:
  tolv::control_plane::testing::FakeControlPlane server_;
};

// A failure of the start-up is reported once, with its stage, and nothing of the command
// line, the environment, the machine or any path in it leaves.
TEST_F(Startup, StartUpFailuresSendOneScrubbedReport) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // "{home}" stands for the run's folder
    const char* file_in_home;       // a regular file where a folder belongs
    const char* stage;
    std::string value;  // the exception's value as sent
  } cases[] = {
      {"option-check", {"core", "--forwarding-decision-budget-ms", "0"}, nullptr, "startup",
       R"("value":"--forwarding-decision-budget-ms must be greater than zero")"},
      // A folder or a link at the database's own name is kept aside; a file in place of
      // its folder is not.
      {"preferences-store", {"core"}, "data", "startup", R"x("value":"File exists (os error 17)")x"},
      {"control-socket-path",
       {"core", "--control-endpoint", "unix://{home}/F/maria.schmidt/api_key=sk_live_51Hq/c.sock"},
       "F",
       "grpc_serve",
       R"x("value":"cannot create control socket directory [redacted-path]: Not a directory (os error 20)")x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir(c.name);
    if (c.file_in_home != nullptr) {
      fs::create_directories(home);
      std::ofstream(home / c.file_in_home) << "not a folder";
    }
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (const auto at = arg.find("{home}"); at != std::string::npos) arg.replace(at, 6, home.string());
    }
    FakeSentry sentry;
    Service service(home, args, sentry.env());
    ASSERT_EQ(service.wait_exit(), 1) << service.err();
    const std::string event = sentry.only_event();
    for (const std::string& expected : {std::string(R"("level":"error")"), R"("stage":")" + std::string(c.stage) + "\"",
                                        std::string(R"("release":"9.9.9")"), std::string(R"("environment":"prod")"),
                                        std::string(R"("type":"ClientCoreFailure")"), c.value}) {
      EXPECT_NE(event.find(expected), std::string::npos) << expected << " in " << event;
    }
    for (const std::string& absent :
         {std::string("server_name"), std::string("\"user\""), std::string("CORVAN_"), std::string("--log-dir"),
          home_.path().filename().string(), std::string("maria"), std::string("sk_live"), std::string("api_key")}) {
      EXPECT_EQ(event.find(absent), std::string::npos) << absent << " in " << event;
    }
  }
}

TEST_F(Startup, CoreStopsOnItsOwnShutdownEventOnly) {
  Service service(dir("run"), {"core", "--client-id", "255", "--control-endpoint", loopback_endpoint(free_port())});
  ASSERT_TRUE(service.wait_for_log("core shutdown event ready")) << service.err() << service.log();
  // The built-in quality profiles passed their start-up check.
  EXPECT_EQ(service.err().find("[FATAL]"), std::string::npos) << service.err();
  const std::string log = service.log();
  EXPECT_NE(log.find("INFO tolv_service: client build info client_instance_id=00000000000000FF"), std::string::npos)
      << log;
  EXPECT_NE(log.find("core shutdown event ready pid=" + std::to_string(service.pid())), std::string::npos) << log;

  // Another process's event: the service neither sees it nor stops.
  const pid_t other = ::getpid();
  auto foreign = tolv::platform::NamedEvent::create(event_name(other));
  ASSERT_TRUE(foreign.has_value()) << foreign.error().display();
  ASSERT_TRUE((*foreign)->set().has_value());
  std::this_thread::sleep_for(1s);  // four wait steps of the watcher
  EXPECT_TRUE(service.running());
  EXPECT_EQ(service.log().find("core shutdown event received"), std::string::npos);
  foreign->reset();

  auto own = tolv::platform::NamedEvent::open(event_name(service.pid()));
  ASSERT_TRUE(own.has_value()) << own.error().display();
  ASSERT_TRUE((*own)->set().has_value());
  own->reset();
  ASSERT_EQ(service.wait_exit(), 0) << service.err();
  const std::string final_log = service.log();
  EXPECT_NE(final_log.find("WARN tolv_service::core_shutdown_signal: core shutdown event received pid=" +
                           std::to_string(service.pid())),
            std::string::npos)
      << final_log;
  EXPECT_NE(final_log.find("WARN tolv_service::grpc: core shutdown event stopping grpc server"), std::string::npos)
      << final_log;
  EXPECT_EQ(service.err(), "");
  EXPECT_FALSE(semaphore_exists(service.pid()));
}

TEST_F(Startup, CoreOnAPortInUseEndsWithTheListenFailure) {
  HeldPort held;
  const std::string endpoint = loopback_endpoint(held.port());
  Service service(dir("run"), {"core", "--control-endpoint", endpoint});
  ASSERT_EQ(service.wait_exit(), 1) << service.err();
  const std::string log = service.log();
  const auto listen_failed = log.find("ERROR tolv_service: client core grpc listen failed control_endpoint=" + endpoint);
  ASSERT_NE(listen_failed, std::string::npos) << log;
  EXPECT_NE(log.find("Address already in use (os error 98)", listen_failed), std::string::npos) << log;
  // The teardown (listener join) comes first, the main's failure log last.
  const auto ready = log.find("core shutdown event ready");
  const auto process_failed = log.find("ERROR tolv_service: client core process failed");
  EXPECT_LT(ready, listen_failed) << log;
  ASSERT_NE(process_failed, std::string::npos) << log;
  EXPECT_LT(listen_failed, process_failed) << log;
  EXPECT_EQ(log.find("core shutdown event received"), std::string::npos);
  const std::string err = service.err();
  EXPECT_EQ(err.rfind("Error: transport error\n", 0), 0u) << err;
  EXPECT_NE(err.find("Address already in use (os error 98)"), std::string::npos) << err;
  EXPECT_EQ(err.find("[FATAL]"), std::string::npos) << err;
  EXPECT_FALSE(semaphore_exists(service.pid()));
}

TEST_F(Startup, CliStopsOnCtrlC) {
  Service service(dir("run"), {"cli", "-u", "http://127.0.0.1:9/", "-t", "dG9rZW4="});
  ASSERT_TRUE(service.wait_for_log("cli mode running")) << service.err() << service.log();
  ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
  ASSERT_EQ(service.wait_exit(), 0) << service.err();
  const std::string log = service.log();
  EXPECT_NE(log.find("INFO tolv_service: cli packet relay target selected target_exe=cs2.exe"), std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO tolv_service: cli shutdown requested"), std::string::npos) << log;
  EXPECT_EQ(service.err(), "");
}

TEST_F(Startup, CliWithoutLiveSessionLeavesTheControlPlaneAlone) {
  // The live-session reporter runs from the start; with no traffic session live it
  // sends nothing, and it is joined on Ctrl-C without a failure. The run's start-up
  // phase reads the bootstrap meanwhile: an empty one lets it go on.
  tolv::control_plane::testing::FakeControlPlane control_plane;
  control_plane.script("GET", "/v1/client/bootstrap", {.status = 200, .body = "{}"});
  Service service(dir("run"), {"cli", "-u", control_plane.base_url(), "-t", "dG9rZW4="});
  ASSERT_TRUE(service.wait_for_log("cli mode running")) << service.err() << service.log();
  ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
  ASSERT_EQ(service.wait_exit(), 0) << service.err();
  for (const auto& request : control_plane.requests()) {
    EXPECT_EQ(request.path.find("/v1/client/live-sessions"), std::string::npos) << request.method << " " << request.path;
  }
  const std::string log = service.log();
  EXPECT_EQ(log.find("task failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("dG9rZW4="), std::string::npos) << log;
  EXPECT_EQ(service.err(), "");
}

TEST_F(Startup, CliWithoutTheDriverServiceEndsWithTheRuntimeStartFailure) {
  // The simulated machine has no packet-filter driver service.
  Service service(dir("run"), {"cli", "-u", "http://127.0.0.1:9/", "-t", "dG9rZW4="},
                  {"TOLV_SIMULATED_NF_SERVICE=absent"});
  const auto status = service.wait_exit();
  ASSERT_TRUE(status.has_value()) << service.log();
  EXPECT_NE(*status, 0);
  std::string err = service.err();
  while (!err.empty() && (err.back() == '\n' || err.back() == '"')) err.pop_back();
  const std::string expected = "runtime start failed: NetFilter driver service `ravizuv` is not installed";
  ASSERT_GE(err.size(), expected.size()) << service.err();
  EXPECT_EQ(err.substr(err.size() - expected.size()), expected) << service.err();
  EXPECT_EQ(service.log().find("cli mode running"), std::string::npos) << service.log();
}

TEST_F(Startup, CoreTakesCtrlCAsItsShutdownEvent) {
  // A console's Ctrl-C stops `core` in order, as the named event does: exit 0, nothing left.
  Service service(dir("run"), {"core", "--control-endpoint", loopback_endpoint(free_port())});
  ASSERT_TRUE(service.wait_for_log("core shutdown event ready")) << service.err() << service.log();
  ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
  ASSERT_EQ(service.wait_exit(), 0) << service.err();
  const std::string log = service.log();
  EXPECT_NE(log.find("WARN tolv_service::core_shutdown_signal: core shutdown event received pid=" +
                     std::to_string(service.pid()) + " signal=SIGINT"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN tolv_service::grpc: core shutdown event stopping grpc server"), std::string::npos) << log;
  EXPECT_EQ(service.err(), "");
  EXPECT_FALSE(semaphore_exists(service.pid()));
}

}  // namespace
