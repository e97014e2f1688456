// The orchestrator in-process: the client configuration it builds, the sessions it
// installs, how a failed runtime start is handled, and both modes from start to stop.

#include "main/orchestrator.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "desktop_auth/test_tokens.hpp"
#include "logging/capture.hpp"
#include "error_monitoring/error_monitoring.hpp"
#include "main/converters.hpp"
#include "main/ctrl_c.hpp"
#include "main/run_service.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "main/shutdown_event.hpp"
#include "rt/test_support.hpp"
#include "platform/named_event.hpp"
#include "platform/nf_driver.hpp"
#include "platform/tray_platform.hpp"
#include "state/client_core_state.hpp"
#include "state/sync.hpp"
#include "state/sessions/traffic_session_store.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "util/temp_dir.hpp"

namespace tolv::main {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

util::SocketAddress addr(std::string_view text) { return *util::parse_socket_address(text); }

TEST(ClientConfigFromCoreOptions, MapsEveryOption) {
  CoreConfig c;
  // The blanks around the name include a tab and a non-breaking space (U+00A0), so the trimming
  // must reach past ASCII spaces for `target_exe` and the capture target to both come out as
  // "game.exe".
  c.target_exe = " \tgame.exe\u00a0";
  c.disable_api_websocket = true;
  c.sdr = true;
  c.record_flow_stats = true;
  c.startup_sdr_route_report = true;
  // Each tuning option gets its own value, so a field mapped from the wrong option fails its own
  // expectation below instead of passing by coincidence.
  c.profile_id = 7;
  c.tuning.forwarding_decision_budget_ms = 1;
  c.tuning.route_provider_vexor_request_timeout_ms = 2;
  c.tuning.direct_vs_overlay_idle_reevaluation_ms = 3;
  c.tuning.direct_vs_overlay_measurement_duration_ms = 4;
  c.tuning.direct_vs_overlay_per_probe_timeout_ms = 5;
  c.tuning.direct_vs_overlay_target_sample_count = 6;
  c.tuning.direct_vs_overlay_max_probe_rate_pps = 8;

  const state::ClientConfig cfg = client_config_from_core_options(c);
  EXPECT_EQ(cfg.target_exe, "game.exe");
  // Index 1 is `TargetProcess` in the capture variant, whose order (LocalProxy, TargetProcess) is
  // spelled out in the next test; it is chosen because no local-proxy addresses are set.
  ASSERT_EQ(cfg.capture.index(), 1u);
  EXPECT_EQ(std::get<state::ClientConfig::TargetProcess>(cfg.capture).target_exe, "game.exe");
  // Core options never set a run marker, and `disable_api_websocket = true` comes out inverted as
  // `api_websocket_enabled == false`.
  EXPECT_FALSE(cfg.run_marker.has_value());
  EXPECT_FALSE(cfg.api_websocket_enabled);
  EXPECT_TRUE(cfg.sdr);
  // `sdr_relay_catalog_watch` is not set on the options at all; it follows `sdr`, so turning SDR
  // on also turns the relay catalog watch on.
  EXPECT_TRUE(cfg.sdr_relay_catalog_watch);
  EXPECT_TRUE(cfg.record_flow_stats);
  EXPECT_TRUE(cfg.startup_sdr_route_report);
  EXPECT_EQ(cfg.profile_id, std::optional<std::uint8_t>(7));
  EXPECT_EQ(cfg.forwarding_decision_budget_ms, 1u);
  EXPECT_EQ(cfg.route_provider_vexor_request_timeout_ms, 2u);
  EXPECT_EQ(cfg.direct_vs_overlay_idle_reevaluation_ms, 3u);
  EXPECT_EQ(cfg.direct_vs_overlay_measurement_duration_ms, 4u);
  EXPECT_EQ(cfg.direct_vs_overlay_per_probe_timeout_ms, 5u);
  EXPECT_EQ(cfg.direct_vs_overlay_target_sample_count, 6u);
  EXPECT_EQ(cfg.direct_vs_overlay_max_probe_rate_pps, 8u);
}

// Capture becomes `LocalProxy` only when both the listen and destination addresses are given;
// either one alone falls back to process capture of the default target, as the two middle cases
// show.
TEST(ClientConfigFromCoreOptions, LocalProxyOnlyWithBothAddresses) {
  struct Case {
    std::optional<util::SocketAddress> listen, destination;
    bool proxy;
  };
  // The last case uses IPv6 loopback and a scoped link-local destination, so the addresses must be
  // kept whole, including the `%3` zone, rather than reformatted.
  const std::vector<Case> cases = {
      {addr("0.0.0.0:9000"), addr("10.0.0.2:27015"), true},
      {addr("0.0.0.0:9000"), std::nullopt, false},
      {std::nullopt, addr("10.0.0.2:27015"), false},
      {addr("[::1]:9000"), addr("[fe80::1%3]:1"), true},
  };
  for (const auto& c : cases) {
    CoreConfig config;
    config.local_proxy_listen = c.listen;
    config.local_proxy_destination = c.destination;
    const auto cfg = client_config_from_core_options(config);
    // With no target set on `CoreConfig`, the default "cs2.exe" is used for `target_exe` in every
    // case, proxy or not.
    EXPECT_EQ(cfg.target_exe, "cs2.exe");
    if (!c.proxy) {
      EXPECT_EQ(cfg.capture, (std::variant<state::ClientConfig::LocalProxy, state::ClientConfig::TargetProcess>(
                                 state::ClientConfig::TargetProcess{"cs2.exe"})));
      continue;
    }
    ASSERT_EQ(cfg.capture.index(), 0u);
    const auto& proxy = std::get<state::ClientConfig::LocalProxy>(cfg.capture);
    EXPECT_TRUE(proxy.proxy_flag);
    EXPECT_EQ(proxy.listen, *c.listen);
    EXPECT_EQ(proxy.destination, *c.destination);
  }
}

// In CLI mode `record_flow_stats` is not set directly: it follows `sdr`, true in the first call
// and false in the second.
TEST(ClientConfigFromCliOptions, PromotesTheDefaultTargetAndFollowsSdr) {
  CliConfig c;
  c.sdr = true;
  c.profile_id = 1;
  auto cfg = client_config_from_cli_options(c);
  EXPECT_EQ(cfg.target_exe, "cs2.exe");
  EXPECT_EQ(std::get<state::ClientConfig::TargetProcess>(cfg.capture).target_exe, "cs2.exe");
  EXPECT_TRUE(cfg.sdr);
  EXPECT_TRUE(cfg.sdr_relay_catalog_watch);
  EXPECT_TRUE(cfg.record_flow_stats);
  EXPECT_EQ(cfg.profile_id, std::optional<std::uint8_t>(1));

  // Another spelling is not the default and is kept as typed, blanks included.
  c.target_exe = "Corvan-GNS-Client.exe ";
  c.sdr = false;
  cfg = client_config_from_cli_options(c);
  EXPECT_EQ(cfg.target_exe, "Corvan-GNS-Client.exe ");
  EXPECT_FALSE(cfg.record_flow_stats);
}

// Both a URL and a token are needed: the first call has only the URL and must publish nothing; the
// second adds the token on the same state.
TEST(InstallLocalApiSession, StripsTrailingSlashesAndTrimsTheToken) {
  auto state = state::new_client_core_state(1);
  CoreConfig c;
  c.local = true;
  c.local_api_url = "http://api:8080///";
  install_local_api_session(*state, c);
  EXPECT_EQ(state->api().current_api_session(), nullptr) << "no token, no session";

  // Trimming removes the outer spaces and the newline but keeps the inner space, so the token
  // becomes "tok en".
  c.local_api_token = "  tok en \n";
  install_local_api_session(*state, c);
  const auto session = state->api().current_api_session();
  ASSERT_NE(session, nullptr);
  // Kind 0 is the refreshable session the header describes, against kind 1 for the static CLI
  // session in the next test; no expiry is set at install time.
  EXPECT_EQ(session->kind, 0);
  EXPECT_EQ(session->base_url, "http://api:8080");
  EXPECT_EQ(session->access_token, "tok en");
  EXPECT_FALSE(session->expires_at.has_value());
}

TEST(InstallCliApiSession, ChecksUrlAndTokenThenPublishesAStaticSession) {
  struct Case {
    std::optional<std::string> url, token;
    std::string error;
  };
  // A URL of blanks counts as empty, not unset; a token of blanks counts as unset and gets the
  // same text as a missing one. A non-http(s) scheme is refused by name.
  const std::vector<Case> refused = {
      {std::nullopt, "x", "--api-url must be set"},
      {"   ", "x", "--api-url must not be empty"},
      {"ftp://h", "x", "--api-url must use http or https"},
      {"http://h", std::nullopt, "--api-token must be set"},
      {"http://h", " \t ", "--api-token must be set"},
  };
  // Each refused case starts from a fresh state and must leave no session behind, so a refusal
  // never publishes a partial session.
  for (const auto& c : refused) {
    auto state = state::new_client_core_state(1);
    CliConfig config;
    config.api_url = c.url;
    config.api_token = c.token;
    auto r = install_cli_api_session(*state, config);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(state->api().current_api_session(), nullptr);
  }

  auto state = state::new_client_core_state(1);
  CliConfig config;
  config.api_url = " https://api.example//  ";
  config.api_token = " dG9rZW4= ";
  ASSERT_TRUE(install_cli_api_session(*state, config).has_value());
  const auto session = state->api().current_api_session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->kind, 1);
  EXPECT_EQ(session->base_url, "https://api.example");
  EXPECT_EQ(session->access_token, "dG9rZW4=");
}

// Collects failure reports under a mutex because the reporter may be called from the service's
// threads while the test reads; each reporter captures `this`, so a `Reports` must outlive every
// reporter made from it.
struct Reports {
  FailureReporter reporter() {
    return FailureReporter([this](FailureStage stage, std::string_view text) {
      std::lock_guard lock(mutex);
      sent.emplace_back(stage, std::string(text));
    });
  }
  // Returns a copy taken under the lock, so a caller can compare it while reports keep arriving.
  std::vector<std::pair<FailureStage, std::string>> taken() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::mutex mutex;
  std::vector<std::pair<FailureStage, std::string>> sent;
};

// One state is driven through success, a first failure and a second failure, so the reporting and
// the stored error are checked across repeated calls.
TEST(LogRuntimeStartResult, AFailedStartErrorsTheLifecycleAndIsReportedOnce) {
  logging::CaptureSink capture(logging::Level::kInfo);
  Reports reports;
  const FailureReporter reporter = reports.reporter();
  auto state = state::new_client_core_state(1);
  // The state is configured first, so that a failure has a `Configured` lifecycle to move to
  // `Errored` from.
  ASSERT_TRUE(state->control().configure(client_config_from_core_options(CoreConfig{})).has_value());

  // A successful start only logs "core runtime started" and leaves the lifecycle `Configured`.
  log_runtime_start_result(*state, reporter, std::expected<void, std::string>());
  EXPECT_TRUE(capture.contains("core runtime started"));
  EXPECT_EQ(state->control().lifecycle(), state::ClientLifecycle::Configured);

  log_runtime_start_result(*state, reporter, std::unexpected(std::string("driver missing")));
  const auto snapshot = state->control().snapshot_control();
  EXPECT_EQ(snapshot.lifecycle, state::ClientLifecycle::Errored);
  // A failed start is stored as type `Preparing`, code `RuntimeFailure`, with the start error as
  // its message.
  EXPECT_EQ(snapshot.error_type, static_cast<std::uint8_t>(state::TerminalErrorType::Preparing));
  EXPECT_EQ(snapshot.error_code, static_cast<std::uint8_t>(state::TerminalErrorCode::RuntimeFailure));
  EXPECT_EQ(snapshot.error_message, "driver missing");
  const auto logged = capture.find("core runtime start failed; control service remains available");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::kError);
  EXPECT_EQ(logged[0].target, "tolv_service");
  EXPECT_EQ(logged[0].field("error"), "driver missing");

  // A second failure keeps the stored error, logs again and reports nothing more.
  log_runtime_start_result(*state, reporter, std::unexpected(std::string("again")));
  EXPECT_EQ(state->control().snapshot_control().error_message, "driver missing");
  EXPECT_EQ(capture.find("core runtime start failed; control service remains available").size(), 2u);
  // Only the first failure is reported, as stage `kRuntimeStart` with its text; the second is
  // logged but neither reported nor stored.
  EXPECT_EQ(reports.taken(), (std::vector<std::pair<FailureStage, std::string>>{
                                 {FailureStage::kRuntimeStart, "driver missing"}}));
}

// A runtime controller that counts its calls: the start fails with the given text when one is set,
// and the stop waits `stop_time` before it succeeds, so shutdown can be made slow on purpose.
class FakeRuntime final : public runtime::RuntimeControl {
 public:
  explicit FakeRuntime(std::optional<std::string> start_error = std::nullopt,
                       std::chrono::milliseconds stop_time = std::chrono::milliseconds(0))
      : start_error_(std::move(start_error)), stop_time_(stop_time) {}
  asio::awaitable<std::expected<void, std::string>> start_runtime() override {
    ++starts;
    if (start_error_) co_return std::unexpected(*start_error_);
    co_return std::expected<void, std::string>();
  }
  asio::awaitable<std::expected<void, std::string>> stop_runtime() override {
    ++stops;
    if (stop_time_.count() > 0) {
      // The timer runs on the coroutine's own executor, so a slow stop suspends the coroutine
      // instead of blocking the thread that drives the service.
      asio::steady_timer timer(co_await asio::this_coro::executor, stop_time_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::expected<void, std::string>();
  }
  asio::awaitable<std::string> runtime_route_test(runtime::RouteTestRequest) override {
    // Route tests always get the not-started answer, whatever the request.
    co_return std::string(runtime::kRuntimeNotStarted);
  }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::optional<std::string> start_error_;
  std::chrono::milliseconds stop_time_;
};

// A loopback listener held while it lives.
class HeldPort {
 public:
  // Binding port 0 on loopback lets the kernel pick a free port, which `getsockname` reads back;
  // `listen` keeps it occupied, so the orchestrator's bind to the same port fails with "Address
  // already in use".
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port, so a test only sees it held within the `HeldPort`'s scope.
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class Orchestrator : public ::testing::Test {
 protected:
  // Points the service's data and XDG data and config folders at the test's temp folder,
  // overwriting any values already set, so files the service writes stay inside that folder.
  void SetUp() override {
    ::setenv("CORVAN_SERVICE_DATA_DIR", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
  }
  // The tray, route-event queue and `stopping` callback stay at their defaults: a headless tray, a
  // queue nothing fills, and no callback.
  OrchestratorInputs inputs(ServiceCommand command, std::shared_ptr<runtime::RuntimeControl> runtime) {
    return OrchestratorInputs{.command = std::move(command),
                              .log_file = std::nullopt,
                              .state = state_,
                              .failures = reports_.reporter(),
                              .runtime = std::move(runtime),
                              .start_time_ms = 1,
                              .measurement = nullptr};
  }
  // The 10 s join deadline equals `kShutdownJoinDeadline`; the pid is the per-fixture one, so the
  // shutdown event's name is the fixture's own.
  OrchestratorSettings settings() const { return {.pid = pid_, .join_deadline = 10s}; }

  static CoreConfig core_on(std::string_view endpoint) {
    CoreConfig c;
    // The parse result is dereferenced unchecked, so callers must pass an endpoint text that
    // parses; `addr` above has the same rule.
    c.control_endpoint = *parse_control_endpoint_option(endpoint);
    return c;
  }

  // Sets the service's shutdown event once the watcher has created it, and after
  // `first` returned when one is given (its answer is for the test to check).
  std::thread stop_when_ready(std::function<bool()> first = {}) {
    // Polls every 10 ms, up to 3000 times (about 30 s), for the named event that the service's
    // watcher creates, and sets it once it opens; if it never appears the thread ends without
    // setting anything.
    return std::thread([pid = pid_, first = std::move(first)] {
      // `first` runs before any polling starts, so the event is set only after `first` has
      // returned.
      if (first) (void)first();
      for (int i = 0; i < 3000; ++i) {
        if (auto event = platform::NamedEvent::open(core_shutdown_event_name(pid))) {
          (void)(*event)->set();
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  rt::test::TestRuntime runtime_;
  logging::CaptureSink capture_{logging::Level::kInfo};
  Reports reports_;
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(0xFF);
  // Example: with `getpid()` 12345 and a random draw of 7 this gives 3,500,000,000 + 12,345,000 +
  // 7 = 3,512,345,007. The largest result, 3,599,999,999, still fits in 32 bits, and different
  // process ids give different event names.
  std::uint32_t pid_ = 3'500'000'000u + static_cast<std::uint32_t>(::getpid()) % 100'000u * 1000u +
                       std::random_device{}() % 1000u;
  util::TempDir temp_{"tolv-orchestrator"};
  fs::path home_ = temp_.path();
};

TEST_F(Orchestrator, CoreRefusedConfigurationEndsAtOnceWithStageOne) {
  // A terminal error set beforehand makes `configure` refuse, so the core run must end before it
  // starts the runtime or creates the shutdown event.
  state_->control().set_terminal_error(
      {state::TerminalErrorType::Unknown, state::TerminalErrorCode::Unknown, "earlier"});
  auto runtime = std::make_shared<FakeRuntime>();
  auto r = runtime_.run(run_client_core(inputs(core_on("tcp://127.0.0.1:0"), runtime), settings()));
  ASSERT_FALSE(r.has_value());
  const std::string text = "core configure failed: configure not allowed while lifecycle is errored";
  EXPECT_EQ(r.error().display(), text);
  // The refusal is reported once, as stage `kConfigure`, with the same text the run returns.
  EXPECT_EQ(reports_.taken(), (std::vector<std::pair<FailureStage, std::string>>{{FailureStage::kConfigure, text}}));
  EXPECT_EQ(runtime->starts, 0);
  EXPECT_FALSE(capture_.contains("core shutdown event ready"));
}

TEST_F(Orchestrator, CoreKeepsServingAfterAFailedRuntimeStartUntilTheShutdownEvent) {
  // The runtime's start fails, yet the run returns success once the shutdown event is set, and the
  // runtime is still stopped exactly once.
  auto runtime = std::make_shared<FakeRuntime>("no driver");
  std::thread stopper = stop_when_ready();
  auto r = runtime_.run(run_client_core(inputs(core_on("tcp://127.0.0.1:0"), runtime), settings()));
  stopper.join();

  EXPECT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(state_->control().lifecycle(), state::ClientLifecycle::Errored);
  EXPECT_EQ(runtime->starts, 1);
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_TRUE(capture_.contains("core runtime start failed; control service remains available"));
  EXPECT_TRUE(capture_.contains("core shutdown event received"));
  const auto stopping = capture_.find("core shutdown event stopping grpc server");
  ASSERT_EQ(stopping.size(), 1u);
  // The gRPC shutdown message is logged under its own target, `tolv_service::grpc`.
  EXPECT_EQ(stopping[0].target, "tolv_service::grpc");
  EXPECT_EQ(reports_.taken(),
            (std::vector<std::pair<FailureStage, std::string>>{{FailureStage::kRuntimeStart, "no driver"}}));
  // The shutdown event can no longer be opened after the run, so the service removes it on the way
  // out.
  EXPECT_FALSE(platform::NamedEvent::open(core_shutdown_event_name(pid_)).has_value());
}

TEST_F(Orchestrator, CoreStopsWhenTheTraysQuitIsConfirmed) {
  auto tray = std::make_shared<platform::HeadlessTrayPlatform>();
  // Every quit dialog the headless tray shows gets the answer 101.
  tray->set_dialog_answer([](const platform::TrayQuitDialog&) { return 101; });
  auto in = inputs(core_on("tcp://127.0.0.1:0"), std::make_shared<FakeRuntime>());
  in.tray = tray;
  std::thread quitter([&] {
    // Fault net only: the tray shows its icon within moments.
    for (int i = 0; i < 3000 && tray->shown_icon() == nullptr; ++i) std::this_thread::sleep_for(10ms);
    tray->post(platform::TrayEvent{platform::TrayEvent::Kind::Command, 1002});
  });
  auto r = runtime_.run(run_client_core(std::move(in), settings()));
  quitter.join();
  EXPECT_TRUE(r.has_value()) << r.error().display();
  // Exactly one dialog is shown before the run ends, and the shutdown event is still removed even
  // though it was never set.
  EXPECT_EQ(tray->dialogs().size(), 1u);
  EXPECT_TRUE(capture_.contains("service tray ready"));
  EXPECT_FALSE(platform::NamedEvent::open(core_shutdown_event_name(pid_)).has_value());
}

TEST_F(Orchestrator, CoreWatchesFinishedSessionsForAutomaticDiagnostics) {
  // A second sink at debug level is needed because the skip message is logged below the info level
  // the fixture's sink keeps.
  logging::CaptureSink debug{logging::Level::kDebug};
  auto skipped = [&] { return debug.contains("automatic diagnostic session skipped"); };
  // Sessions without an id, until the task reads one (it subscribes as core mode starts).
  std::thread stopper = stop_when_ready([&] {
    for (int i = 0; i < 3000 && !skipped(); ++i) {
      // Empty snapshots are finalized again and again because the diagnostics task only sees
      // sessions finalized after it subscribes; an empty snapshot has no id, which produces the
      // "missing_session_id" skip.
      state_->sessions().finalize_traffic_session(state::TrafficSessionSnapshot());
      std::this_thread::sleep_for(10ms);
    }
    return skipped();
  });
  // No runtime controller is passed, so this run has none to start or stop.
  auto r = runtime_.run(run_client_core(inputs(core_on("tcp://127.0.0.1:0"), nullptr), settings()));
  stopper.join();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(skipped());
  EXPECT_EQ(debug.find("automatic diagnostic session skipped")[0].field("reason"), "missing_session_id");
  EXPECT_FALSE(capture_.contains("automatic diagnostics task failed"));
}

TEST_F(Orchestrator, CoreOnAnEndpointInUseEndsWithTheListenError) {
  HeldPort held;
  // The held port makes the gRPC listen fail while the runtime can still start.
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(held.port());
  auto runtime = std::make_shared<FakeRuntime>();
  auto r = runtime_.run(run_client_core(inputs(core_on(endpoint), runtime), settings()));

  ASSERT_FALSE(r.has_value());
  // The error chain is the OS text for EADDRINUSE; it is the same in the returned error, the log
  // field and the report.
  const std::string chain = "transport error: Address already in use (os error 98)";
  EXPECT_EQ(util::error_chain_message(r.error()), chain);
  const auto failed = capture_.find("client core grpc listen failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("control_endpoint"), endpoint);
  EXPECT_EQ(failed[0].field("error"), chain);
  // A listen failure is reported once, as stage `kGrpcServe`, rather than as a runtime failure.
  EXPECT_EQ(reports_.taken(), (std::vector<std::pair<FailureStage, std::string>>{{FailureStage::kGrpcServe, chain}}));
  // The runtime is still stopped once, and the lifecycle stays `Configured`: a serve failure does
  // not mark the client as errored.
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(state_->control().lifecycle(), state::ClientLifecycle::Configured);
  EXPECT_FALSE(capture_.contains("core shutdown event received"));
  EXPECT_FALSE(platform::NamedEvent::open(core_shutdown_event_name(pid_)).has_value());
}

// The crash reports still pending at the exit get what is left of a stop request's time;
// a listen failure is none, however long the shutdown after it takes (here a slow runtime
// stop, as slow joins would be).
TEST_F(Orchestrator, OnlyAStopRequestShortensTheExitsCrashFlush) {
  // The slow stop pushes back the moment at which the flush limit is measured, so only a stop
  // request can make the limit shrink.
  constexpr auto kSlowStop = 300ms;
  const struct {
    const char* name;
    bool listen_fails;
    std::chrono::milliseconds least, most;
  } cases[] = {
      {"listen failure", true, error_monitoring::kShutdownFlushTime, error_monitoring::kShutdownFlushTime},
      {"shutdown event", false, 0ms, kStopOutsideBudget - kSlowStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HeldPort> held;
    if (c.listen_fails) held.emplace();
    // Without a held port, port 0 lets the service pick any free port, so only the listen-failure
    // case fails to bind.
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(held ? held->port() : 0);
    auto in = inputs(core_on(endpoint), std::make_shared<FakeRuntime>(std::nullopt, kSlowStop));
    std::optional<std::chrono::steady_clock::time_point> stop_requested;
    // Records when the service was told to stop; the header documents that this is not called when
    // the local API server fails, which leaves `stop_requested` empty in that case.
    in.stopping = [&] { stop_requested = std::chrono::steady_clock::now(); };
    std::thread stopper;
    if (!c.listen_fails) stopper = stop_when_ready();
    auto r = runtime_.run(run_client_core(std::move(in), settings()));
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(r.has_value(), !c.listen_fails);

    const auto limit = exit_flush_limit(stop_requested, std::chrono::steady_clock::now());
    EXPECT_GE(limit, c.least);
    EXPECT_LE(limit, c.most);
  }
}

TEST_F(Orchestrator, CoreServesAUnixSocketEndpointAndRemovesItAfterwards) {
  // The socket's folder must be private to the user; the server makes it so.
  const fs::path socket = home_ / "private" / "control.sock";
  std::thread stopper = stop_when_ready();
  // The "private" folder does not exist before the run, so the server must create it; after the
  // run the socket file must be gone.
  auto r = runtime_.run(run_client_core(inputs(core_on("unix://" + socket.string()), nullptr), settings()));
  stopper.join();
  EXPECT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(Orchestrator, CoreStopsOnATerminationSignalAsOnTheShutdownEvent) {
  // The handler must be installed before the signals are raised, or the process would get the
  // signals' default action.
  ASSERT_TRUE(install_stop_signal_handler().has_value());
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_name(signo));
    // Clearing the capture at each pass makes the count of one "received" message hold per signal.
    capture_.clear();
    // Arrives while the mode is starting: kept, and honoured once it serves.
    std::raise(signo);
    auto runtime = std::make_shared<FakeRuntime>();
    auto r = runtime_.run(run_client_core(inputs(core_on("tcp://127.0.0.1:0"), runtime), settings()));

    EXPECT_TRUE(r.has_value()) << r.error().display();
    const auto received = capture_.find("core shutdown event received");
    ASSERT_EQ(received.size(), 1u);
    // A signal-driven stop logs the same message as the named event, under its own target, with
    // the signal's name and the pid as fields.
    EXPECT_EQ(received[0].target, "tolv_service::core_shutdown_signal");
    EXPECT_EQ(received[0].field("signal"), signal_name(signo));
    EXPECT_EQ(received[0].field("pid"), std::to_string(pid_));
    EXPECT_EQ(capture_.find("core shutdown event stopping grpc server").size(), 1u);
    EXPECT_EQ(runtime->stops, 1);
    EXPECT_FALSE(platform::NamedEvent::open(core_shutdown_event_name(pid_)).has_value());
  }
}

CliConfig cli_config() {
  CliConfig c;
  // The trailing "/" is there to be stripped by the CLI session install.
  c.api_url = "http://127.0.0.1:9/";
  c.api_token = "dG9rZW4=";
  return c;
}

TEST_F(Orchestrator, CliRunsUntilCtrlC) {
  ASSERT_TRUE(install_stop_signal_handler().has_value());
  // Pressed before the mode waits: kept, and honoured once it does.
  std::raise(SIGINT);
  auto runtime = std::make_shared<FakeRuntime>();
  auto r = runtime_.run(run_client_core(inputs(cli_config(), runtime), settings()));

  EXPECT_TRUE(r.has_value()) << r.error().display();
  std::vector<std::string> infos;
  for (const auto& e : capture_.events()) {
    if (e.target == "tolv_service") infos.push_back(e.message);
  }
  // The full sequence of service-target messages, in order; "nf target default promoted" appears
  // because no target was given and the default was used.
  EXPECT_EQ(infos, (std::vector<std::string>{"cli packet relay target selected", "nf target default promoted",
                                             "cli mode running", "cli shutdown requested"}));
  EXPECT_EQ(capture_.find("cli packet relay target selected")[0].field("target_exe"), "cs2.exe");
  EXPECT_EQ(runtime->starts, 1);
  // CLI mode leaves the runtime running when it returns; its caller stops it.
  EXPECT_EQ(runtime->stops, 0) << "the main stops the runtime after cli mode";
  EXPECT_EQ(state_->api().current_api_session()->kind, 1);
  EXPECT_TRUE(reports_.taken().empty());
}

TEST_F(Orchestrator, CliFailuresEndTheModeWithTheirTexts) {
  {
    // A non-default target skips the promotion message, and the runtime's start error becomes
    // "runtime start failed: <text>", ending the mode before "cli mode running".
    CliConfig c = cli_config();
    c.target_exe = "game.exe";
    auto r = runtime_.run(run_client_core(inputs(c, std::make_shared<FakeRuntime>("no driver")), settings()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "runtime start failed: no driver");
    EXPECT_FALSE(capture_.contains("nf target default promoted"));
    EXPECT_FALSE(capture_.contains("cli mode running"));
  }
  {
    // The driver's service is checked after the session and the capture request,
    // before the runtime is asked to start.
    auto& driver = platform::nfapi::SimulatedDriver::instance();
    // With the simulated driver's service removed, the run fails before the runtime is asked to
    // start; `reset` restores the driver so the blocks after this one see it installed again.
    driver.set_service(std::nullopt);
    auto runtime = std::make_shared<FakeRuntime>();
    auto r = runtime_.run(run_client_core(inputs(cli_config(), runtime), settings()));
    driver.reset();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "runtime start failed: NetFilter driver service `ravizuv` is not installed");
    EXPECT_EQ(runtime->starts, 0);
    EXPECT_EQ(state_->api().current_api_session()->kind, 1);
    EXPECT_FALSE(capture_.contains("cli mode running"));
  }
  {
    CliConfig c = cli_config();
    // A missing token fails the session check, whose message is returned unprefixed; configuration
    // has already happened by then.
    c.api_token.reset();
    auto r = runtime_.run(run_client_core(inputs(c, nullptr), settings()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "--api-token must be set");
    EXPECT_EQ(state_->control().lifecycle(), state::ClientLifecycle::Configured)
        << "configured before the session check";
  }
  {
    // This block comes last because the terminal error it sets stays on the shared state; every
    // CLI failure here returns an error without filing any report.
    state_->control().set_terminal_error(
        {state::TerminalErrorType::Unknown, state::TerminalErrorCode::Unknown, "earlier"});
    auto r = runtime_.run(run_client_core(inputs(cli_config(), nullptr), settings()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "configure failed: configure not allowed while lifecycle is errored");
  }
  EXPECT_TRUE(reports_.taken().empty()) << "cli mode reports nothing";
}

// The live-session reporter runs in both modes: a traffic session live at start is
// reported before anything else, and finalized when the mode shuts down.
class OrchestratorLiveSession : public Orchestrator {
 protected:
  void SetUp() override {
    Orchestrator::SetUp();
    // Both live-session calls get an empty JSON body, so the reporter's start-up PUT and its
    // finalize POST succeed.
    server_.script("PUT", kLive, control_plane::testing::ScriptedReply{.body = "{}"});
    server_.script("POST", kLive + ":finalize", control_plane::testing::ScriptedReply{.body = "{}"});
    state::ActiveRoute route;
    // An overlay route with a traffic session id is stored before the run, so the reporter finds a
    // live session at start.
    route.set_state(state::kActiveRouteOverlay);
    route.set_traffic_session_id("ts-live");
    route.set_game_server_addr("10.0.0.1:27015");
    route.set_selected_at_ms(1'700'000'000'000);
    state_->sessions().active_route().store(route);
    // Bumping the generation counter signals that the active route changed.
    state::bump_watch_counter(state_->sessions().active_route_generation());
  }
  // Method and path of every request the control plane saw, in order.
  std::vector<std::string> seen() const {
    // The requests are listed in the order the fake control plane received them, so the test can
    // check the PUT comes before the finalize.
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  const std::string kLive = "/v1/client/live-sessions/current";
  control_plane::testing::FakeControlPlane server_;
};

TEST_F(OrchestratorLiveSession, CliReportsAtStartAndFinalizesOnCtrlC) {
  ASSERT_TRUE(install_stop_signal_handler().has_value());
  // Stopped only once the start-up report arrived (a stop ends a report in flight), so
  // Ctrl-C finalizes a live session.
  std::thread stopper([this] {
    (void)server_.wait_for_requests(1);
    std::raise(SIGINT);
  });
  CliConfig c = cli_config();
  // The API URL is the fake server's base URL plus a trailing "/", which must be stripped before
  // request paths are appended.
  c.api_url = server_.base_url() + "/";
  auto r = runtime_.run(run_client_core(inputs(c, std::make_shared<FakeRuntime>()), settings()));
  stopper.join();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(seen(), (std::vector<std::string>{"PUT " + kLive, "POST " + kLive + ":finalize"}));
  // The CLI's static session sends the configured token unchanged as Basic credentials.
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Basic dG9rZW4=");
  EXPECT_FALSE(capture_.contains("live session reporter task failed"));
}

TEST_F(OrchestratorLiveSession, CoreReportsAtStartAndFinalizesOnTheShutdownEvent) {
  // A token carrying a subject claim is used as the local API token, so the core's refreshable
  // session has a user to act for.
  const std::string token = desktop_auth::token_with_claims(R"({"sub":"user-1"})");
  CoreConfig c = core_on("tcp://127.0.0.1:0");
  c.local_api_url = server_.base_url();
  c.local_api_token = token;
  // Stopped only once the start-up report arrived, so the shutdown finalizes a live session.
  std::thread stopper = stop_when_ready([this] { return server_.wait_for_requests(1); });
  auto r = runtime_.run(run_client_core(inputs(c, nullptr), settings()));
  stopper.join();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(seen(), (std::vector<std::string>{"PUT " + kLive, "POST " + kLive + ":finalize"}));
  // The finalize request, the second one seen, still carries the token as a Bearer credential, so
  // the session lasts through shutdown.
  EXPECT_EQ(server_.requests()[1].header("Authorization"), "Bearer " + token);
  EXPECT_FALSE(capture_.contains("live session reporter task failed"));
}

}  // namespace
}  // namespace tolv::main
