#pragma once
// The local control API as the `core` orchestrator runs it.
//
// `serve_local_control_api` here only holds the control endpoint: it listens, accepts
// and closes connections until `shutdown` is cancelled, and fails when it cannot
// listen. The gRPC server that answers the desktop app replaces it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime_control.hpp"
#include "grpc/local_control_endpoint.hpp"
#include "main/build_info.hpp"
#include "rt/cancellation.hpp"
#include "util/error_chain.hpp"

namespace tolv::state {
class ClientCoreState;
}
namespace tolv::startup_preferences {
class StartupPreferencesStore;
}

namespace tolv::main {


struct CoreIdentity {
  std::string mode;  // "core"
  BuildInfo build;
  std::uint64_t start_time_ms = 0;  // Unix milliseconds
  std::uint32_t pid = 0;
};

// What the control API's service object is built from.
struct ControlApiContext {
  std::string notification_app_id;
  std::string notification_product_name;
  std::optional<std::filesystem::path> current_exe;
  std::optional<std::filesystem::path> log_file;
  grpc::LocalControlEndpoint control_endpoint;
  CoreIdentity core_identity;
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<runtime::RuntimeControl> runtime;  // null while the process has no runtime controller
  std::shared_ptr<startup_preferences::StartupPreferencesStore> startup_preferences;
  rt::CancellationToken shutdown;  // the main shutdown token; the API's Shutdown cancels it
};

using ServeResult = std::expected<void, util::ErrorChain>;

// Does not finish on its own while `shutdown` is not cancelled; then finishes with
// success. An error has a display text and causes.
[[nodiscard]] boost::asio::awaitable<ServeResult> serve_local_control_api(std::shared_ptr<ControlApiContext> service,
                                                                          grpc::LocalControlEndpoint endpoint,
                                                                          rt::CancellationToken shutdown);

}  // namespace tolv::main
