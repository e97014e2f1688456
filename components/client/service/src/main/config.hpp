#pragma once
// The parsed command line: `core` or `cli` with every option's value.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "grpc/local_control_endpoint.hpp"
#include "util/socket_address.hpp"

namespace tolv::main {

// The seven tuning values both subcommands carry, in the order they are checked.
struct TuningOptions {
  std::uint64_t forwarding_decision_budget_ms = 5000;
  std::uint64_t route_provider_vexor_request_timeout_ms = 3000;
  std::uint64_t direct_vs_overlay_idle_reevaluation_ms = 172'800'000;  // 48 hours
  std::uint64_t direct_vs_overlay_measurement_duration_ms = 2000;
  std::uint64_t direct_vs_overlay_per_probe_timeout_ms = 200;
  std::uint32_t direct_vs_overlay_target_sample_count = 256;
  std::uint32_t direct_vs_overlay_max_probe_rate_pps = 128;

  friend bool operator==(const TuningOptions&, const TuningOptions&) = default;
};

// The one per-probe timeout the service accepts.
inline constexpr std::uint64_t kCanonicalLossTimeoutMs = 200;

inline constexpr std::string_view kCoreDefaultTargetExe = "cs2.exe";
inline constexpr std::string_view kCliDefaultTargetExe = "corvan-gns-client.exe";

// Options of `core`, in declared order. Defaults are the options' defaults.
struct CoreConfig {
  bool startup_launch = false;
  grpc::LocalControlEndpoint control_endpoint{
      grpc::LocalControlEndpoint::Tcp{util::SocketAddress::v4({127, 0, 0, 1}, 50051)}};
  std::optional<std::filesystem::path> ui_exe_path;
  std::optional<std::filesystem::path> tray_icon_path;
  std::optional<std::string> notification_product_name;
  std::optional<std::string> notification_app_id;
  bool local = false;
  std::optional<util::SocketAddress> local_proxy_listen;
  std::optional<util::SocketAddress> local_proxy_destination;
  std::optional<std::string> local_api_url;
  std::optional<std::string> local_api_token;  // a credential: never logged
  std::string target_exe{kCoreDefaultTargetExe};
  std::optional<std::uint64_t> client_id;
  std::uint8_t profile_id = 0;
  bool sdr = false;
  bool record_flow_stats = false;
  bool startup_sdr_route_report = false;
  bool disable_api_websocket = false;
  TuningOptions tuning;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> log_filter;

  friend bool operator==(const CoreConfig&, const CoreConfig&) = default;
};

// Options of `cli`, in declared order.
struct CliConfig {
  bool disable_api_websocket = false;
  std::optional<std::string> api_url;
  std::optional<std::string> api_token;  // a credential: never logged
  std::string target_exe{kCliDefaultTargetExe};
  std::optional<std::uint64_t> client_id;
  std::uint8_t profile_id = 0;
  bool sdr = false;
  bool startup_sdr_route_report = false;
  TuningOptions tuning;
  std::optional<std::uint16_t> ui_port;
  std::optional<std::uint16_t> mock_port;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> log_filter;

  friend bool operator==(const CliConfig&, const CliConfig&) = default;
};

// `Core` or `Cli`.
using ServiceCommand = std::variant<CoreConfig, CliConfig>;

struct Cli {
  ServiceCommand command;
};

}  // namespace tolv::main
