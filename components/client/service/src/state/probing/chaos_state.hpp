#pragma once

// Chaos (fault injection) pushed by the control plane: the validated settings
// the control-plane client hands over, and the chaos state the data plane
// reads on its routing-generation wake-ups. The state is immutable once
// published and replaced whole in the probing store's `chaos_config` cell.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "networking/overlay-protocol/chaos_loss.hpp"
#include "state/net.hpp"

namespace tolv::state {

class ClientCoreState;

// ---- validated settings (the control-plane client's conversion output) ----

enum class ChaosLossPatternKind : std::uint8_t {
  IndependentPercentage = 0,
  PeriodicRandomWindow = 1,
  None = 2,
};

struct ChaosLossPattern {
  ChaosLossPatternKind kind = ChaosLossPatternKind::None;
  std::uint8_t percentage = 0;  // IndependentPercentage
  std::uint32_t period_ms = 0;  // PeriodicRandomWindow
  std::uint32_t window_ms = 0;  // PeriodicRandomWindow
  friend bool operator==(const ChaosLossPattern&, const ChaosLossPattern&) = default;
};

struct ChaosLinkSettings {
  std::uint8_t loss_out = 0;  // the older single percentage per direction
  std::uint8_t loss_in = 0;
  std::uint16_t latency_out_ms = 0;
  std::uint16_t latency_in_ms = 0;
  std::uint16_t jitter_out_ms = 0;
  std::uint16_t jitter_in_ms = 0;
  ChaosLossPattern loss_out_pattern;
  ChaosLossPattern loss_in_pattern;
  friend bool operator==(const ChaosLinkSettings&, const ChaosLinkSettings&) = default;
};

struct ChaosPathSettings {
  std::uint64_t route_id = 0;
  std::string ingress_addr;  // unparsed texts
  std::string entry_addr;
  ChaosLinkSettings client_link;
  ChaosLinkSettings egress_link;  // not used by the client's rules
  friend bool operator==(const ChaosPathSettings&, const ChaosPathSettings&) = default;
};

struct ChaosSettings {
  std::vector<ChaosPathSettings> paths;
  ChaosLossPattern client_outbound_loss_pattern;
  std::uint64_t revision = 0;
  friend bool operator==(const ChaosSettings&, const ChaosSettings&) = default;
};

// ---- chaos state ----------------------------------------------------------

// off, independent percentage or periodic window (shared with the data path).
using ChaosLossSchedule = overlay_protocol::ChaosLoss;

enum class ChaosLossError : std::uint8_t {
  PercentageAbove100 = 0,
  TypedLegacyConflict = 1,
  PeriodZero = 2,
  WindowZero = 3,
  WindowExceedsPeriod = 4,
};
std::string_view chaos_loss_error_text(ChaosLossError error);
constexpr std::uint8_t chaos_loss_error_code(ChaosLossError error) { return static_cast<std::uint8_t>(error); }

struct ChaosPathRule {
  std::optional<util::SocketAddress> address{};  // none when the configured text did not parse
  std::uint64_t route_id = 0;
  ChaosLossSchedule outbound{};
  ChaosLossSchedule inbound{};
  std::uint16_t latency_out_ms = 0;
  std::uint16_t latency_in_ms = 0;
  std::uint16_t jitter_out_ms = 0;
  std::uint16_t jitter_in_ms = 0;
  friend bool operator==(const ChaosPathRule&, const ChaosPathRule&) = default;
};

struct ChaosState {
  std::vector<ChaosPathRule> path_rules{};
  // Origin of every periodic window.
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  ChaosLossSchedule schedule{};                 // the client's own outbound traffic
  std::uint64_t revision = 0;
  // Set when a new configuration snapshot starts: the next configuration
  // applies whatever its revision. Not read by the data path.
  bool revision_baseline_reset = false;

  bool empty() const {
    return path_rules.empty() && std::holds_alternative<overlay_protocol::ChaosLossOff>(schedule);
  }
};

// ---- seeds ----------------------------------------------------------------

// Seed of the client's periodic outbound schedule.
std::uint64_t chaos_client_seed(std::uint64_t launch_random, std::uint64_t revision, std::uint64_t client_instance_id);

struct ChaosPathSeeds {
  std::uint64_t outbound = 0;
  std::uint64_t inbound = 0;
  friend bool operator==(const ChaosPathSeeds&, const ChaosPathSeeds&) = default;
};
ChaosPathSeeds chaos_path_seeds(std::uint64_t launch_random, std::uint64_t revision, std::uint64_t client_instance_id,
                                std::uint64_t route_id);

// ---- conversion -----------------------------------------------------------

// One path's rule. An address text that does not parse is logged
// ("chaos path address unparseable") and gives a rule without address.
std::expected<ChaosPathRule, ChaosLossError> convert_chaos_path_rule(const ChaosPathSettings& path,
                                                                     std::uint64_t launch_random,
                                                                     std::uint64_t revision,
                                                                     std::uint64_t client_instance_id);

// Every path in order; the first failing path decides the error.
std::expected<std::vector<ChaosPathRule>, ChaosLossError> collect_chaos_path_rules(
    const std::vector<ChaosPathSettings>& paths, std::uint64_t launch_random, std::uint64_t revision,
    std::uint64_t client_instance_id);

// The client outbound schedule of a configuration.
std::expected<ChaosLossSchedule, ChaosLossError> build_client_chaos_schedule(const ChaosLossPattern& pattern,
                                                                             std::uint64_t seed);

// "off", "independent 20%", "periodic 1000ms window 100ms".
std::string describe_chaos_schedule(const ChaosLossSchedule& schedule);

// ---- store operations -----------------------------------------------------

// Applies one configuration revision (none: the control plane cleared it).
// A newer revision replaces the chaos state; an older or equal one is dropped,
// except a clear, which always switches a non-empty state off, and any
// revision right after restart_chaos_revision_baseline. An invalid
// configuration switches chaos off at its revision and answers the error.
// Every publication wakes the routing-generation watch and logs INFO
// "chaos config applied". Answers whether a new state was published.
std::expected<bool, ChaosLossError> apply_chaos_config(ClientCoreState& state, std::uint64_t revision,
                                                       const std::optional<ChaosSettings>& config);

// Runtime reset: empty state at revision 0, routing-generation watch woken.
void reset_chaos_state(ClientCoreState& state);

// A new configuration snapshot starts (the control plane may have restarted
// its revisions): the next configuration applies whatever its revision.
void restart_chaos_revision_baseline(ClientCoreState& state);

}  // namespace tolv::state
