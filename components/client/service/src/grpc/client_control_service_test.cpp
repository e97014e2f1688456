#include "grpc/client_control_service.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvan_client_control_v1.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "desktop_messaging/notification_preferences.hpp"
#include "grpc/service_call_test_support.hpp"
#include "logging/capture.hpp"
#include "platform/toast_notifier.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "startup_preferences/notification_preference.hpp"
#include "startup_preferences/startup_preferences.hpp"
#include "state/client_core_state.hpp"
#include "state/watch_channel.hpp"
#include "tray/tray_prompt.hpp"
#include "util/temp_dir.hpp"

namespace tolv::grpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Service = ClientControlService;

// Safety net only: a call or a wait that takes this long means a lost wake-up.
constexpr auto kHang = std::chrono::seconds(60);

void wait_until(const std::function<bool()>& condition, std::string_view what) {
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "gave up waiting for: %.*s\n", static_cast<int>(what.size()), what.data());
      std::abort();
    }
    std::this_thread::sleep_for(1ms);
  }
}

class FakeRuntime final : public runtime::RuntimeControl {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> start_runtime() override {
    ++starts;
    if (start_error) co_return std::unexpected(*start_error);
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> stop_runtime() override {
    ++stops;
    if (stop_error) co_return std::unexpected(*stop_error);
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::string> runtime_route_test(runtime::RouteTestRequest) override {
    co_return std::string(runtime::kRuntimeNotStarted);
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
};

// The registry value behind the notification preference, with failures on demand. A
// read can be held until the test lets it go, to stand for a hung registry.
struct PreferenceBackend {
  std::mutex mu;
  std::condition_variable released;
  bool hold_reads = false;
  std::optional<startup_preferences::StoredNotificationPreference> value;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  bool throw_on_read = false;

  void release() {
    std::lock_guard lock(mu);
    hold_reads = false;
    released.notify_all();
  }
};

class FakePreferenceStore final : public startup_preferences::NotificationPreferenceStore {
 public:
  explicit FakePreferenceStore(std::shared_ptr<PreferenceBackend> backend) : backend_(std::move(backend)) {}

  startup_preferences::Outcome<std::optional<startup_preferences::StoredNotificationPreference>>
  read_notification_preference() const override {
    std::unique_lock lock(backend_->mu);
    backend_->released.wait(lock, [&] { return !backend_->hold_reads; });
    if (backend_->throw_on_read) throw std::runtime_error("registry read crashed");
    if (backend_->read_error) return std::unexpected(*backend_->read_error);
    return backend_->value;
  }
  startup_preferences::Outcome<void> write_notification_preference(std::uint64_t generation,
                                                                   bool enabled) const override {
    std::lock_guard lock(backend_->mu);
    if (backend_->write_error) return std::unexpected(*backend_->write_error);
    backend_->value = startup_preferences::StoredNotificationPreference{generation, enabled};
    return {};
  }

 private:
  std::shared_ptr<PreferenceBackend> backend_;
};

class FakeRegistration final : public startup_preferences::StartupRegistration {
 public:
  startup_preferences::Outcome<std::optional<std::string>> read_command() override {
    if (read_error) return std::unexpected(*read_error);
    return command;
  }
  startup_preferences::Outcome<void> write_command(const std::optional<std::string>& value) override {
    command = value;
    return {};
  }
  startup_preferences::Outcome<std::optional<startup_preferences::Bytes>> read_approval() override {
    return std::optional<startup_preferences::Bytes>();
  }
  startup_preferences::Outcome<void> write_approval(const std::optional<startup_preferences::Bytes>&) override {
    return {};
  }
  startup_preferences::Outcome<bool> read_start_tunnel() override { return tunnel; }
  startup_preferences::Outcome<void> write_start_tunnel(bool on) override {
    tunnel = on;
    return {};
  }

  std::optional<std::string> read_error;
  std::optional<std::string> command;
  bool tunnel = false;
};

class FakeNotifier final : public platform::ToastNotifier {
 public:
  std::expected<platform::ToastSetting, platform::ToastFailure> setting(std::string_view) override {
    return platform::ToastSetting::Enabled;
  }
  std::expected<void, platform::ToastFailure> show_toast(std::string_view app_id, std::string_view toast_xml,
                                                         platform::ToastOptions) override {
    std::lock_guard lock(mu);
    if (error) return std::unexpected(*error);
    shown.push_back({std::string(app_id), std::string(toast_xml)});
    return {};
  }
  std::expected<void, platform::ToastFailure> remove_group(std::string_view, std::string_view) override {
    return {};
  }
  std::size_t shown_count() {
    std::lock_guard lock(mu);
    return shown.size();
  }

  std::mutex mu;
  std::optional<platform::ToastFailure> error;
  std::vector<platform::ShownToast> shown;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    runtime_.start();
    parts.notification_app_id = "Corvan.Desktop";
    parts.notification_product_name = "Acme";
    parts.control_endpoint = parse_local_control_endpoint(kDefaultControlEndpointText).value();
    parts.build = ServiceBuildInfo{"0.1.0", "34577a4a34bb", "master", false, "2026-10-29T16:13:53Z"};
    parts.started_at_unix_ms = 1'700'000'000'123;
    parts.pid = 4321;
    parts.state = store;
    parts.runtime = runtime;
    parts.notification_preferences = desktop_messaging::new_notification_preferences(
        std::make_unique<FakePreferenceStore>(preference_backend));
    parts.shutdown = shutdown;
  }
  ~ServiceTest() override {
    // A read held by a test must not outlive the backend's users.
    preference_backend->release();
  }

  Service& service() {
    if (!service_) service_ = std::make_unique<Service>(parts);
    return *service_;
  }

  // Runs one operation on a task of the run-time, as the server does.
  template <class Reply, class Req>
  UnaryResult<Reply> call(boost::asio::awaitable<UnaryResult<Reply>> (Service::*operation)(Request<Req>),
                          Req message = Req{}) {
    return test::call_operation(runtime_.executor(), service(), operation, std::move(message));
  }

  template <class Reply>
  static void expect_status(const UnaryResult<Reply>& result, StatusCode code, std::string_view text) {
    ASSERT_FALSE(result) << "expected status " << static_cast<int>(code) << " " << text;
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, text);
    EXPECT_TRUE(result.error().metadata.empty());
    EXPECT_TRUE(result.error().details.empty());
  }

  void configure(std::string first_name = "cs2.exe", std::string second_name = "") {
    state::ClientConfig config;
    config.target_exe = std::move(first_name);
    config.capture = state::ClientConfig::TargetProcess{std::move(second_name)};
    ASSERT_TRUE(store->control().configure(std::move(config)));
  }
  void enter_intercepting() {
    configure();
    ASSERT_TRUE(store->control().set_preparing());
    ASSERT_TRUE(store->control().set_ready());
    ASSERT_TRUE(store->control().set_intercepting());
  }
  void enter_errored() {
    configure();
    store->control().set_terminal_error(
        {state::TerminalErrorType::Preparing, state::TerminalErrorCode::RuntimeFailure, "boom"});
  }

  std::size_t logged(std::string_view message) const { return capture.find(message).size(); }

  std::shared_ptr<tray::TrayPrompts> tray_prompts() {
    return std::make_shared<tray::TrayPrompts>(platform::Registry(dir_ / "registry" / "HKEY_CURRENT_USER"),
                                               notifier);
  }

  logging::CaptureSink capture;
  rt::Runtime runtime_{2};
  std::shared_ptr<state::ClientCoreState> store = state::new_client_core_state(7);
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<PreferenceBackend> preference_backend = std::make_shared<PreferenceBackend>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  rt::CancellationToken shutdown;
  ClientControlServiceParts parts;
  util::TempDir dir_{"tolv-grpc-service"};

 private:
  std::unique_ptr<Service> service_;
};

// ---------------------------------------------------------------------------
// Core information, lifecycle and capture

TEST_F(ServiceTest, CoreInfoReportsTheFixedMembers) {
  parts.executable_path = fs::path("/opt/tolv/bin/tolv-\xff-service");
  auto first = call(&Service::get_core_info);
  ASSERT_TRUE(first);
  const pb::GetCoreInfoResponse& info = first->message;
  EXPECT_EQ(info.mode(), "core");
  EXPECT_EQ(info.pid(), 4321u);
  EXPECT_EQ(info.version(), "0.1.0");
  EXPECT_EQ(info.git_sha(), "34577a4a34bb");
  EXPECT_EQ(info.git_branch(), "master");
  EXPECT_FALSE(info.git_dirty());
  EXPECT_EQ(info.build_ts(), "2026-10-29T16:13:53Z");
  EXPECT_EQ(info.started_at_unix_ms(), 1'700'000'000'123u);
  EXPECT_EQ(info.executable_path(), "/opt/tolv/bin/tolv-\xEF\xBF\xBD-service") << "not UTF-8: U+FFFD";
  EXPECT_EQ(info.control_endpoint(), "tcp://127.0.0.1:50051");
  EXPECT_EQ(info.log_dir(), "") << "no file logging";

  auto second = call(&Service::get_core_info);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message.SerializeAsString(), info.SerializeAsString());
}

TEST(ServiceCoreInfo, EndpointTextForEachTransport) {
  rt::Runtime runtime(1);
  runtime.start();
  struct Case {
    LocalControlEndpoint endpoint;
    std::string text;
  };
  const Case cases[] = {
      {LocalControlEndpoint{LocalControlEndpoint::NamedPipe{"control"}}, "npipe://control"},
      {LocalControlEndpoint{LocalControlEndpoint::Unix{"/run/user/1000/tolv/control.sock"}},
       "unix:///run/user/1000/tolv/control.sock"},
  };
  for (const auto& c : cases) {
    ClientControlServiceParts parts;
    parts.control_endpoint = c.endpoint;
    parts.log_dir = fs::path("/var/log/tolv");
    Service service(parts);
    Request<pb::GetCoreInfoRequest> request;
    const auto info = rt::block_on(runtime.executor(), service.get_core_info(std::move(request)));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->message.control_endpoint(), c.text);
    EXPECT_EQ(info->message.log_dir(), "/var/log/tolv");
  }
}

TEST_F(ServiceTest, StartAndStopAskTheRuntimeController) {
  EXPECT_TRUE(call(&Service::start));
  EXPECT_TRUE(call(&Service::stop));
  EXPECT_EQ(runtime->starts, 1);
  EXPECT_EQ(runtime->stops, 1);

  runtime->start_error = "client core is not configured";
  runtime->stop_error = "waiting measurement cleanup failed";
  expect_status(call(&Service::start), StatusCode::kFailedPrecondition, "client core is not configured");
  expect_status(call(&Service::stop), StatusCode::kFailedPrecondition, "waiting measurement cleanup failed");
}

TEST_F(ServiceTest, WithoutARuntimeControllerStartStopAndRetryAreRefused) {
  parts.runtime = nullptr;
  const std::string text(runtime::kRuntimeControllerUnavailable);
  expect_status(call(&Service::start), StatusCode::kFailedPrecondition, text);
  expect_status(call(&Service::stop), StatusCode::kFailedPrecondition, text);
  enter_errored();
  expect_status(call(&Service::enable_target_process_capture), StatusCode::kFailedPrecondition, text);
}

TEST_F(ServiceTest, ShutdownWhileConfiguredStopsNothingAndCancelsTheToken) {
  configure();
  ASSERT_TRUE(call(&Service::shutdown));
  EXPECT_EQ(logged("core shutdown requested"), 1u);
  const auto not_running = capture.find("core runtime not running during shutdown");
  ASSERT_EQ(not_running.size(), 1u);
  EXPECT_EQ(not_running[0].target, "tolv_service::grpc");
  EXPECT_EQ(not_running[0].field("lifecycle"), "configured");
  wait_until([&] { return shutdown.is_cancelled(); }, "delayed service shutdown");
  EXPECT_EQ(runtime->stops, 0);
}

TEST_F(ServiceTest, ShutdownWhileInterceptingStopsTheRuntimeFirst) {
  enter_intercepting();
  ASSERT_TRUE(call(&Service::shutdown));
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(logged("core runtime not running during shutdown"), 0u);
  wait_until([&] { return shutdown.is_cancelled(); }, "delayed service shutdown");
}

TEST_F(ServiceTest, ShutdownWhoseStopFailsKeepsTheServiceUp) {
  enter_intercepting();
  runtime->stop_error = "waiting measurement cleanup failed";
  // On a context of its own, run until nothing is left to do: a cancellation scheduled by
  // the call would have fired before run() returns.
  boost::asio::io_context io;
  Request<pb::ShutdownRequest> request;
  auto task = rt::spawn(io.get_executor(), "service call", service().shutdown(std::move(request)));
  io.run();
  ASSERT_TRUE(task.is_finished());
  auto result = task.blocking_join();
  ASSERT_TRUE(result) << result.error().reason;
  expect_status(*result, StatusCode::kFailedPrecondition, "waiting measurement cleanup failed");
  EXPECT_FALSE(shutdown.is_cancelled());
  EXPECT_TRUE(call(&Service::get_core_info)) << "still serving";
}

TEST_F(ServiceTest, ShutdownWithoutARuntimeControllerStillEndsTheService) {
  parts.runtime = nullptr;
  enter_intercepting();
  ASSERT_TRUE(call(&Service::shutdown));
  wait_until([&] { return shutdown.is_cancelled(); }, "delayed service shutdown");
}

TEST_F(ServiceTest, EnableCaptureNeedsTheSignIn) {
  store->capture().set_capture_gate(false);
  expect_status(call(&Service::enable_target_process_capture), StatusCode::kUnauthenticated,
                "desktop authentication is required for capture");
  EXPECT_EQ(store->capture().current_target_capture(), state::TargetProcessCapture::Disabled);
  EXPECT_EQ(logged("target process capture reapply requested"), 0u);

  EXPECT_TRUE(call(&Service::disable_target_process_capture)) << "switching off needs no sign-in";
}

TEST_F(ServiceTest, EnableCaptureTwiceReappliesWhileNotApplied) {
  store->capture().set_capture_gate(false);
  store->capture().set_capture_gate(true);
  configure();
  EXPECT_TRUE(call(&Service::enable_target_process_capture));
  EXPECT_TRUE(call(&Service::enable_target_process_capture));
  EXPECT_EQ(store->capture().current_target_capture(), state::TargetProcessCapture::Enabled);
  EXPECT_EQ(logged("target process capture reapply requested"), 2u) << "the interceptor has not applied it";
  EXPECT_EQ(runtime->starts, 0) << "configured: the runtime is not started";

  store->control().set_target_capture_applied(true);
  EXPECT_TRUE(call(&Service::enable_target_process_capture));
  EXPECT_EQ(logged("target process capture reapply requested"), 2u) << "already applied";
}

TEST_F(ServiceTest, DisableCaptureReappliesWhileStillApplied) {
  EXPECT_TRUE(call(&Service::disable_target_process_capture));
  EXPECT_EQ(store->capture().current_target_capture(), state::TargetProcessCapture::Disabled);
  EXPECT_EQ(logged("target process capture reapply requested"), 0u) << "the request changed";

  store->control().set_target_capture_applied(true);
  EXPECT_TRUE(call(&Service::disable_target_process_capture));
  EXPECT_EQ(logged("target process capture reapply requested"), 1u);
}

TEST_F(ServiceTest, EnableCaptureWhileErroredRetriesTheRuntime) {
  enter_errored();
  EXPECT_TRUE(call(&Service::enable_target_process_capture));
  EXPECT_EQ(runtime->starts, 1);

  runtime->start_error = "retry not allowed while lifecycle is preparing";
  store->capture().request_target_capture(state::TargetProcessCapture::Disabled);
  expect_status(call(&Service::enable_target_process_capture), StatusCode::kFailedPrecondition,
                "retry not allowed while lifecycle is preparing");
  EXPECT_EQ(store->capture().current_target_capture(), state::TargetProcessCapture::Enabled) << "the request stays";
}

TEST_F(ServiceTest, TargetProcessCaptureState) {
  auto before = call(&Service::get_target_process_capture_state);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->message.capture_applied());
  EXPECT_EQ(before->message.target_executable(), "");
  EXPECT_EQ(before->message.target_process_id(), 0u);

  configure(" cs2.exe\t", "");
  auto first_name = call(&Service::get_target_process_capture_state);
  ASSERT_TRUE(first_name);
  EXPECT_EQ(first_name->message.target_executable(), "cs2.exe") << "trimmed; an empty second name does not count";

  configure("cs2.exe", "game.exe");
  store->control().set_target_capture_applied(true);
  store->control().set_target_process_id(4242);
  auto after = call(&Service::get_target_process_capture_state);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->message.capture_applied());
  EXPECT_EQ(after->message.target_executable(), "game.exe");
  EXPECT_EQ(after->message.target_process_id(), 4242u);
}

// ---------------------------------------------------------------------------
// Data-plane settings

TEST_F(ServiceTest, ForwardJitterBufferLimit) {
  pb::ForwardJitterBufferSettings at_limit;
  at_limit.set_enabled(false);
  at_limit.set_delay_ms(50);
  ASSERT_TRUE(call(&Service::set_forward_jitter_buffer, at_limit));

  pb::ForwardJitterBufferSettings wanted;
  wanted.set_enabled(true);
  wanted.set_delay_ms(20);
  auto set = call(&Service::set_forward_jitter_buffer, wanted);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->message.enabled());
  EXPECT_EQ(set->message.delay_ms(), 20u);

  pb::ForwardJitterBufferSettings too_long;
  too_long.set_enabled(false);
  too_long.set_delay_ms(51);
  expect_status(call(&Service::set_forward_jitter_buffer, too_long), StatusCode::kInvalidArgument,
                "forward jitter buffer delay must be between 0 and 50 ms");

  auto got = call(&Service::get_forward_jitter_buffer);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->message.enabled()) << "the refused request changed nothing";
  EXPECT_EQ(got->message.delay_ms(), 20u);
}

TEST_F(ServiceTest, LossMitigationRequests) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> manual;
    bool enabled;
    std::optional<std::string> refusal;
    std::optional<std::uint32_t> answered_manual;
    std::uint32_t effective;
  };
  const Case cases[] = {
      {"30 is the limit", 30, true, std::nullopt, 30, 30},
      {"31 is refused", 31, true, "loss mitigation delay must be between 0 and 30 ms", 30, 30},
      {"absent clears the manual delay", std::nullopt, true, std::nullopt, std::nullopt, 10},
      {"0 is a manual delay of 0", 0, true, std::nullopt, 0, 0},
      {"enabled false has no effect", 12, false, std::nullopt, 12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::LossMitigationPreferences wanted;
    wanted.set_enabled(c.enabled);
    if (c.manual) wanted.set_manual_delay_ms(*c.manual);
    auto set = call(&Service::set_loss_mitigation_rpc, wanted);
    if (c.refusal) {
      expect_status(set, StatusCode::kInvalidArgument, *c.refusal);
    } else {
      ASSERT_TRUE(set);
    }
    auto got = call(&Service::get_loss_mitigation);
    ASSERT_TRUE(got);
    for (const auto* reply : {&got->message, set ? &set->message : &got->message}) {
      EXPECT_TRUE(reply->preferences().enabled());
      EXPECT_EQ(reply->preferences().has_manual_delay_ms(), c.answered_manual.has_value());
      if (c.answered_manual) {
        EXPECT_EQ(reply->preferences().manual_delay_ms(), *c.answered_manual);
      }
      EXPECT_TRUE(reply->has_automatic_delay_ms());
      EXPECT_EQ(reply->automatic_delay_ms(), 10u);
      EXPECT_EQ(reply->effective_delay_ms(), c.effective);
    }
  }
}

TEST_F(ServiceTest, DisabledDelayedCopyZeroesTheEffectiveDelayUntilReset) {
  pb::LossMitigationPreferences wanted;
  wanted.set_manual_delay_ms(15);
  ASSERT_TRUE(call(&Service::set_loss_mitigation_rpc, wanted));

  pb::SetRoutingTestOverridesRequest overrides;
  overrides.set_disable_delayed_copy(true);
  ASSERT_TRUE(call(&Service::set_routing_test_overrides_rpc, overrides));
  EXPECT_EQ(call(&Service::get_loss_mitigation)->message.effective_delay_ms(), 0u);
  auto cleared = call(&Service::set_loss_mitigation_rpc, pb::LossMitigationPreferences{});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->message.effective_delay_ms(), 0u) << "the override keeps bit 6";

  ASSERT_TRUE(call(&Service::set_loss_mitigation_rpc, wanted));
  auto reset = call(&Service::reset_routing_test_overrides);
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->message.disable_delayed_copy());
  EXPECT_EQ(call(&Service::get_loss_mitigation)->message.effective_delay_ms(), 15u);
}

TEST_F(ServiceTest, RoutingTestOverrideChecks) {
  const std::string exact = "exact hop count must be 0, 3, or 4 and cannot be combined with legacy hop filters";
  const std::string exclusive = "single-hop and three-/four-hop overrides are mutually exclusive";
  struct Case {
    std::uint32_t hops;
    bool single;
    bool one_path;
    bool three_or_four;
    bool no_delayed_copy;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {3, false, true, false, true, ""},
      {4, false, false, false, false, ""},
      {0, true, true, false, false, ""},
      {0, false, false, true, false, ""},
      {3, true, false, false, false, exact},
      {4, false, false, true, false, exact},
      {5, false, false, false, false, exact},
      {1, false, false, false, false, exact},
      {0, true, false, true, false, exclusive},
      {7, true, false, true, false, exact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("hops {} single {} three_or_four {}", c.hops, c.single, c.three_or_four));
    ASSERT_TRUE(call(&Service::reset_routing_test_overrides));
    pb::SetRoutingTestOverridesRequest wanted;
    wanted.set_exact_route_hops(c.hops);
    wanted.set_require_single_hop(c.single);
    wanted.set_force_one_overlay_path(c.one_path);
    wanted.set_require_three_or_four_hops(c.three_or_four);
    wanted.set_disable_delayed_copy(c.no_delayed_copy);
    auto set = call(&Service::set_routing_test_overrides_rpc, wanted);
    auto got = call(&Service::get_routing_test_overrides);
    ASSERT_TRUE(got);
    if (!c.refusal.empty()) {
      expect_status(set, StatusCode::kInvalidArgument, c.refusal);
      EXPECT_EQ(got->message.SerializeAsString(), "") << "nothing changed";
      continue;
    }
    ASSERT_TRUE(set);
    EXPECT_EQ(set->message.SerializeAsString(), wanted.SerializeAsString()) << "same field numbers";
    EXPECT_EQ(got->message.SerializeAsString(), wanted.SerializeAsString());
  }
}

TEST_F(ServiceTest, ForwardingSelectionMode) {
  EXPECT_EQ(call(&Service::get_forwarding_selection_mode)->message.mode(), pb::FORWARDING_SELECTION_MODE_AUTOMATIC);
  for (int refused : {0, 3, 7}) {
    pb::SetForwardingSelectionModeRequest wanted;
    wanted.set_mode(static_cast<pb::ForwardingSelectionMode>(refused));
    expect_status(call(&Service::set_forwarding_selection_mode_rpc, wanted), StatusCode::kInvalidArgument,
                  "forwarding selection mode must be automatic or overlay_preferred");
  }
  pb::SetForwardingSelectionModeRequest overlay;
  overlay.set_mode(pb::FORWARDING_SELECTION_MODE_OVERLAY_PREFERRED);
  auto set = call(&Service::set_forwarding_selection_mode_rpc, overlay);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->message.mode(), pb::FORWARDING_SELECTION_MODE_OVERLAY_PREFERRED);
  EXPECT_EQ(store->routes().forwarding_selection_mode(), state::ForwardingSelectionMode::OverlayPreferred);

  auto reset = call(&Service::reset_forwarding_selection_mode);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->message.mode(), pb::FORWARDING_SELECTION_MODE_AUTOMATIC);
}

TEST_F(ServiceTest, ActiveRouteProbeConfigIsNotBuiltIn) {
  const std::string text = "developer controls were not compiled into this service";
  expect_status(call(&Service::get_active_route_probe_config), StatusCode::kUnimplemented, text);
  pb::SetActiveRouteProbeConfigRequest wanted;
  wanted.set_probe_rate_pps(20);
  expect_status(call(&Service::set_active_route_probe_config, wanted), StatusCode::kUnimplemented, text);
  enter_intercepting();
  expect_status(call(&Service::get_active_route_probe_config), StatusCode::kUnimplemented, text);
}

TEST_F(ServiceTest, AlternativeRouteProbeLogsOnlyChanges) {
  pb::SetAlternativeRouteProbeConfigRequest on;
  on.set_enabled(true);
  for (int i = 0; i < 2; ++i) {
    auto set = call(&Service::set_alternative_route_probe_config_rpc, on);
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->message.enabled());
  }
  auto updates = capture.find("alternative route probe config updated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].level, logging::Level::kInfo);
  EXPECT_EQ(updates[0].target, "tolv_service::grpc");
  EXPECT_EQ(updates[0].field("enabled"), "true");
  EXPECT_EQ(store->sessions().alternative_route_probe_revision(), 1u);
  EXPECT_TRUE(call(&Service::get_alternative_route_probe_config)->message.enabled());

  ASSERT_TRUE(call(&Service::set_alternative_route_probe_config_rpc, pb::SetAlternativeRouteProbeConfigRequest{}));
  EXPECT_EQ(logged("alternative route probe config updated"), 2u);
  EXPECT_FALSE(call(&Service::get_alternative_route_probe_config)->message.enabled());
}

// ---------------------------------------------------------------------------
// The control-plane session

TEST_F(ServiceTest, SetTolvApiSessionChecksAndInstalls) {
  constexpr std::string_view kToken = "tok-5ecret-value";
  struct Case {
    std::string base_url;
    std::string access_token;
    std::string clerk_token;
    std::string refusal;  // empty: installed
    std::string installed_url;
    std::string installed_token;
  };
  const std::string https_only = "base_url must use https unless the host is loopback";
  const Case cases[] = {
      {"  https://api.example.com///  ", std::string(kToken), "", "", "https://api.example.com", std::string(kToken)},
      {"https://api.example.com/v1/", " \u00a0 ", " clerk-tok\u3000", "", "https://api.example.com/v1", "clerk-tok"},
      {"http://127.0.0.1:8080", "t", "", "", "http://127.0.0.1:8080", "t"},
      {"http://127.9.0.1", "t", "", "", "http://127.9.0.1", "t"},
      {"HTTP://LocalHost:3000/", "t", "", "", "HTTP://LocalHost:3000", "t"},
      {"http://[::1]:9/", "t", "", "", "http://[::1]:9", "t"},
      {"ftp://files.example.com", "t", "", "base_url must use http or https", "", ""},
      {"/", "t", "", "base_url must not be empty", "", ""},
      {" \t ", "t", "", "base_url must not be empty", "", ""},
      {"https://", "t", "", "base_url must include a host", "", ""},
      {"https:relative", "t", "", "base_url must include a host", "", ""},
      {"abc", "t", "", "relative URL without a base: \"abc\"", "", ""},
      {"  https://[::1/  ", "t", "", "invalid IPv6 address: \"https://[::1\"", "", ""},
      {"https://user:secret@exa mple.com/p?k=secret", "t", "", "invalid domain character: \"https://exa mple.com/p\"",
       "", ""},
      {"x" + std::string(300, 'y'), "t", "", "relative URL without a base: \"x" + std::string(255, 'y') + "\"...", "", ""},
      {"https://api.example.com", "", "", "access_token must not be empty", "", ""},
      {"https://api.example.com", " ", "\t", "access_token must not be empty", "", ""},
      {"http://api.example.com", "t", "", https_only, "", ""},
      {"http://10.0.0.1", "t", "", https_only, "", ""},
      {"http://[::2]", "t", "", https_only, "", ""},
      {"http://localhost.example.com", "t", "", https_only, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    store->api().set_api_session("https://before.example", "before", false, 0);
    pb::SetTolvApiSessionRequest wanted;
    wanted.set_base_url(c.base_url);
    wanted.set_access_token(c.access_token);
    wanted.set_clerk_token(c.clerk_token);
    auto result = call(&Service::set_tolv_api_session, wanted);
    const auto session = store->api().current_api_session();
    ASSERT_NE(session, nullptr);
    if (!c.refusal.empty()) {
      expect_status(result, StatusCode::kInvalidArgument, c.refusal);
      EXPECT_EQ(session->base_url, "https://before.example") << "nothing changed";
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(session->base_url, c.installed_url);
    EXPECT_EQ(session->access_token, c.installed_token);
    EXPECT_FALSE(session->expires_at);
  }
  const auto updated = capture.find("tolv api session updated");
  ASSERT_EQ(updated.size(), 6u);
  EXPECT_TRUE(updated[0].fields.empty());
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.line.find(kToken), std::string::npos) << event.line;
    EXPECT_EQ(event.line.find("clerk-tok"), std::string::npos) << event.line;
  }
}

TEST_F(ServiceTest, SetTolvApiSessionParserRefusalAndExpiry) {
  pb::SetTolvApiSessionRequest bad;
  bad.set_base_url("https://exa mple.com");
  bad.set_access_token("t");
  auto refused = call(&Service::set_tolv_api_session, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::kInvalidArgument);
  EXPECT_FALSE(refused.error().message.empty()) << "the parser's description";
  EXPECT_EQ(store->api().current_api_session(), nullptr);

  struct Case {
    std::int64_t given;
    std::optional<std::uint64_t> stored;
  };
  // A date before 1970 is long past, not "never expires".
  const Case cases[] = {{0, std::nullopt}, {1'900'000'000, 1'900'000'000u}, {-5, 0u}};
  for (const auto& c : cases) {
    pb::SetTolvApiSessionRequest wanted;
    wanted.set_base_url("https://api.example.com");
    wanted.set_access_token("t");
    wanted.set_expires_at_unix_seconds(c.given);
    ASSERT_TRUE(call(&Service::set_tolv_api_session, wanted));
    EXPECT_EQ(store->api().current_api_session()->expires_at, c.stored) << c.given;
  }
}

TEST_F(ServiceTest, ClearTolvApiSession) {
  ASSERT_TRUE(call(&Service::clear_tolv_api_session)) << "none installed";
  EXPECT_EQ(logged("tolv api session cleared"), 1u);

  pb::SetTolvApiSessionRequest wanted;
  wanted.set_base_url("https://api.example.com");
  wanted.set_access_token("t");
  ASSERT_TRUE(call(&Service::set_tolv_api_session, wanted));
  auto changes = store->api().subscribe_api_session_changes();
  ASSERT_TRUE(call(&Service::clear_tolv_api_session));
  EXPECT_EQ(store->api().current_api_session(), nullptr);
  EXPECT_FALSE(store->api().desktop_user());
  EXPECT_TRUE(changes.has_changed()) << "waiters woken";
  EXPECT_EQ(logged("tolv api session cleared"), 2u);
}

TEST_F(ServiceTest, ControlPlaneHealth) {
  auto idle = call(&Service::get_control_plane_health);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->message.connected());
  EXPECT_FALSE(idle->message.has_control_plane_label());
  EXPECT_FALSE(idle->message.has_error_message());

  store->control().mark_control_plane_connected(std::string("tolv-api"));
  enter_errored();
  auto connected = call(&Service::get_control_plane_health);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->message.connected());
  EXPECT_EQ(connected->message.control_plane_label(), "tolv-api");
  EXPECT_EQ(connected->message.error_message(), "boom");
}

// ---------------------------------------------------------------------------
// Preferences

TEST_F(ServiceTest, EnabledGameModes) {
  pb::SetEnabledGameModesRequest wanted;
  wanted.add_enabled_game_modes("cs2_matchmaking");
  wanted.add_enabled_game_modes("cs2_pendra");
  auto set = call(&Service::set_enabled_game_modes_rpc, wanted);
  ASSERT_TRUE(set);
  // The answer is the list as the store keeps it, not as the request gave it.
  EXPECT_THAT(set->message.enabled_game_modes(), ::testing::ElementsAre("cs2_pendra", "cs2_matchmaking"));

  pb::SetEnabledGameModesRequest bad;
  bad.add_enabled_game_modes("cs2_pendra");
  bad.add_enabled_game_modes("dota2_ranked");
  expect_status(call(&Service::set_enabled_game_modes_rpc, bad), StatusCode::kInvalidArgument,
                "unsupported game mode");

  auto got = call(&Service::get_client_preferences);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->message.enabled_game_modes(), ::testing::ElementsAre("cs2_pendra", "cs2_matchmaking"));
  ASSERT_TRUE(call(&Service::set_enabled_game_modes_rpc, pb::SetEnabledGameModesRequest{}));
  EXPECT_EQ(call(&Service::get_client_preferences)->message.enabled_game_modes_size(), 0);
}

TEST_F(ServiceTest, DesktopNotificationPreferences) {
  auto none = call(&Service::get_desktop_notification_preferences);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->message.initialized());
  EXPECT_FALSE(none->message.desktop_notifications_enabled());

  pb::SetDesktopNotificationPreferencesRequest enable;
  enable.set_desktop_notifications_enabled(true);
  auto set = call(&Service::set_desktop_notification_preferences, enable);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->message.initialized());
  EXPECT_TRUE(set->message.desktop_notifications_enabled());

  pb::SetDesktopNotificationPreferencesRequest initialize;
  initialize.set_desktop_notifications_enabled(false);
  initialize.set_initialize_only(true);
  auto kept = call(&Service::set_desktop_notification_preferences, initialize);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->message.desktop_notifications_enabled()) << "a stored value stays";

  preference_backend->write_error = "notification registry operation failed: access denied (os error 5)";
  expect_status(call(&Service::set_desktop_notification_preferences, enable), StatusCode::kFailedPrecondition,
                "notification registry operation failed: access denied (os error 5)");
  preference_backend->read_error = "notification registry operation failed: bad hive (os error 1009)";
  expect_status(call(&Service::get_desktop_notification_preferences), StatusCode::kInternal,
                "notification registry operation failed: bad hive (os error 1009)");
}

TEST_F(ServiceTest, WithoutPreferenceStores) {
  parts.notification_preferences = nullptr;
  parts.startup_preferences = nullptr;
  auto notifications = call(&Service::get_desktop_notification_preferences);
  ASSERT_TRUE(notifications);
  EXPECT_FALSE(notifications->message.initialized());
  expect_status(call(&Service::set_desktop_notification_preferences, pb::SetDesktopNotificationPreferencesRequest{}),
                StatusCode::kFailedPrecondition, "notification preferences are unavailable");
  auto startup = call(&Service::get_startup_preferences_rpc);
  ASSERT_TRUE(startup);
  EXPECT_FALSE(startup->message.supported());
  expect_status(call(&Service::set_startup_preferences_rpc, pb::SetStartupPreferencesRequest{}),
                StatusCode::kFailedPrecondition, "startup preferences are unavailable");
  EXPECT_TRUE(call(&Service::notify_desktop_window_closed));
}

TEST_F(ServiceTest, StartupPreferences) {
  auto registration = std::make_unique<FakeRegistration>();
  FakeRegistration& fake = *registration;
  parts.startup_preferences =
      std::make_shared<startup_preferences::StartupPreferencesStore>(std::nullopt, std::move(registration));

  auto got = call(&Service::get_startup_preferences_rpc);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->message.supported());
  EXPECT_FALSE(got->message.launch_on_startup());

  pb::SetStartupPreferencesRequest tunnel;
  tunnel.set_start_tunnel_on_startup(true);
  auto set = call(&Service::set_startup_preferences_rpc, tunnel);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->message.start_tunnel_on_startup());
  EXPECT_TRUE(fake.tunnel);

  pb::SetStartupPreferencesRequest launch;
  launch.set_launch_on_startup(true);
  expect_status(call(&Service::set_startup_preferences_rpc, launch), StatusCode::kFailedPrecondition,
                "desktop executable unavailable");

  fake.read_error = "startup registry operation failed: bad hive (os error 1009)";
  expect_status(call(&Service::get_startup_preferences_rpc), StatusCode::kInternal,
                "startup registry operation failed: bad hive (os error 1009)");
}

// ---------------------------------------------------------------------------
// The desktop window closed

TEST_F(ServiceTest, WindowClosedShowsTheCloseToTrayPromptOnce) {
  parts.tray_prompts = tray_prompts();
  preference_backend->value = startup_preferences::StoredNotificationPreference{0, true};
  ASSERT_TRUE(call(&Service::notify_desktop_window_closed));
  ASSERT_EQ(notifier->shown_count(), 1u);
  EXPECT_EQ(notifier->shown[0].app_id, "Corvan.Desktop");
  EXPECT_THAT(notifier->shown[0].toast_xml, HasSubstr("Acme"));
  ASSERT_TRUE(call(&Service::notify_desktop_window_closed));
  EXPECT_EQ(notifier->shown_count(), 1u) << "shown once";
  EXPECT_EQ(logged("optional notification skipped"), 0u);
}

TEST_F(ServiceTest, WindowClosedWithNotificationsOffOrUnsetShowsNothing) {
  parts.tray_prompts = tray_prompts();
  ASSERT_TRUE(call(&Service::notify_desktop_window_closed)) << "nothing stored";
  preference_backend->value = startup_preferences::StoredNotificationPreference{1, false};
  ASSERT_TRUE(call(&Service::notify_desktop_window_closed));
  EXPECT_EQ(notifier->shown_count(), 0u);
}

TEST_F(ServiceTest, WindowClosedWithoutTrayPromptStateFails) {
  preference_backend->value = startup_preferences::StoredNotificationPreference{0, true};
  expect_status(call(&Service::notify_desktop_window_closed), StatusCode::kInternal,
                "tray prompt state is unavailable");
}

TEST_F(ServiceTest, WindowClosedPromptFailureIsInternal) {
  preference_backend->value = startup_preferences::StoredNotificationPreference{0, true};
  parts.tray_prompts = tray_prompts();
  notifier->error = platform::ToastFailure{static_cast<std::int32_t>(0x80070490u), "toast host unavailable"};
  expect_status(call(&Service::notify_desktop_window_closed), StatusCode::kInternal,
                "show close notification: toast host unavailable (0x80070490)");
}

TEST_F(ServiceTest, WindowClosedSkipsTheNotificationWhenThePreferenceCannotBeRead) {
  parts.tray_prompts = tray_prompts();
  preference_backend->value = startup_preferences::StoredNotificationPreference{0, true};
  preference_backend->read_error = "notification registry operation failed: secret-detail (os error 5)";
  ASSERT_TRUE(call(&Service::notify_desktop_window_closed));

  preference_backend->read_error.reset();
  preference_backend->throw_on_read = true;
  ASSERT_TRUE(call(&Service::notify_desktop_window_closed));

  const auto skipped = capture.find("optional notification skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].level, logging::Level::kWarn);
  EXPECT_EQ(skipped[0].target, "tolv_service::grpc");
  EXPECT_EQ(skipped[0].field("feature"), "close_notification");
  EXPECT_EQ(skipped[0].field("dependency"), "notification_preferences");
  EXPECT_EQ(skipped[0].field("reason"), "preference read failed");
  EXPECT_EQ(skipped[0].line.find("secret-detail"), std::string::npos) << "the store's text is not logged";
  EXPECT_EQ(skipped[1].field("reason"), "preference read task failed");
  EXPECT_EQ(notifier->shown_count(), 0u);
}

TEST_F(ServiceTest, WindowClosedGivesUpOnAHungPreferenceRead) {
  parts.tray_prompts = tray_prompts();
  preference_backend->value = startup_preferences::StoredNotificationPreference{0, true};
  preference_backend->hold_reads = true;
  ASSERT_TRUE(call(&Service::notify_desktop_window_closed));
  const auto skipped = capture.find("optional notification skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("reason"), "preference read timed out");
  preference_backend->release();
  EXPECT_EQ(notifier->shown_count(), 0u) << "the late answer is dropped";
}

}  // namespace
}  // namespace tolv::grpc
