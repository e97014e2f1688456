#include "main/core_shutdown.hpp"

#include "logging/log.hpp"
#include "main/log_target.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "main/task_join.hpp"

namespace tolv::main {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kGrpcTarget = "tolv_service::grpc";

// True when `work` finished within `deadline`.
asio::awaitable<bool> run_within(std::function<asio::awaitable<void>()>& work, std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (work() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

asio::awaitable<std::expected<void, ServiceError>> shut_down_core(CoreTeardown teardown, FailureReporter failures,
                                                                  std::chrono::milliseconds join_deadline) {
  teardown.main_token.cancel();
  teardown.shutdown_event_token.cancel();

  co_await join_at_shutdown(teardown.listener, kGrpcTarget, "core shutdown event listener failed", join_deadline);

  // From here on no new connection to the control endpoint is accepted. The server
  // drains by itself once the token is cancelled: open streams send their last item
  // (a lifetime watcher its goodbye) before their connections close. Only a drain
  // that does not end soon is cut short.
  if (teardown.running_server) {
    if (!co_await join_within(*teardown.running_server, kServerDrainGrace)) {
      teardown.running_server->abort();
      if (!co_await join_within(*teardown.running_server, join_deadline)) {
        log_task_abandoned(teardown.running_server->name(), join_deadline);
      }
    }
    teardown.running_server.reset();
  }

  if (teardown.runtime) {
    if (auto stopped = co_await teardown.runtime->stop_runtime(); !stopped) {
      TOLV_WARN(kTarget, "process runtime shutdown failed", {{"error", stopped.error()}});
    }
  }

  if (teardown.drain_session_reports && !co_await run_within(teardown.drain_session_reports, join_deadline)) {
    log_task_abandoned("session report drain", join_deadline);
  }

  teardown.telemetry_token.cancel();
  if (teardown.session_telemetry) {
    co_await join_at_shutdown(*teardown.session_telemetry, kTarget, "session telemetry task failed", join_deadline);
  }

  teardown.main_token.cancel();
  for (auto& task : teardown.tasks) {
    const std::string warning = task.name() + " task failed";
    co_await join_at_shutdown(task, kTarget, warning, join_deadline);
  }

  if (teardown.server_error) {
    const util::ErrorChain& error = *teardown.server_error;
    const std::string chain = util::error_chain_message(error);
    failures.report_once(FailureStage::kGrpcServe, chain);
    TOLV_ERROR(kTarget, "client core grpc listen failed",
               {{"control_endpoint", teardown.control_endpoint}, {"error", chain}});
    co_return std::unexpected(ServiceError::chain(error));
  }
  co_return std::expected<void, ServiceError>();
}

}  // namespace tolv::main
