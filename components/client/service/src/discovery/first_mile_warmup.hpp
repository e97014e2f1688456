#pragma once
// The first-mile warm-up: from one client bootstrap, one probe target per point of
// presence, all measured with short node-echo runs (at most 16 at a time), then
// published as the state's next first-mile generation. Admitted only with a control-
// plane session and a background-probe permit; a change of the session identity
// while it runs suspends it, and it publishes only under the identity it was
// admitted with. It never fails: every outcome is logged or shows in the generation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/probing/first_mile.hpp"
#include "util/socket_address.hpp"

namespace tolv::api::v1 {
class GetClientBootstrapResponse;
}  // namespace tolv::api::v1

namespace tolv::discovery {

inline constexpr std::string_view kDiscoveryLogTarget = "tolv_service::discovery";
inline constexpr std::size_t kMaxConcurrentTargets = 16;
inline constexpr std::uint64_t kMaxAggregatePps = 16 * 64;

// A bootstrap's node probe target, as sent.
struct NodeProbeTarget {
  std::string node_id;
  std::string pop_id;
  std::string addr;
  std::string city;
  std::string datacenter;
};

// The target chosen for one POP.
struct FirstMileProbeTarget {
  std::string pop_id;
  std::string node_id;
  std::string city;
  std::string datacenter;
  util::SocketAddress addr;
};

struct WarmupTargets {
  std::vector<NodeProbeTarget> targets;  // first-mile targets, else the ingress targets
  std::set<std::string> ingress_pops;    // non-empty POP ids of the ingress targets
};

[[nodiscard]] WarmupTargets warmup_targets_from_bootstrap(tolv::api::v1::GetClientBootstrapResponse bootstrap);

// One target per POP, the first valid one; skipped entries are logged.
[[nodiscard]] std::map<std::string, FirstMileProbeTarget> update_first_mile_targets(
    const std::vector<NodeProbeTarget>& targets);

// Where the batch starts: (instance id + generation, wrapping) mod n; 0 for n = 0.
[[nodiscard]] std::size_t first_mile_rotation(std::uint64_t client_instance_id, std::uint64_t generation,
                                              std::size_t n);

// "<pop>:<node>@<address>".
[[nodiscard]] std::string first_mile_target_label(const FirstMileProbeTarget& target);

// What a warm-up was admitted with.
struct WarmupAdmission {
  std::uint64_t identity = 0;  // the control-plane session identity
  std::uint64_t epoch = 0;     // the background-probe permit's generation
};

// Publishes the results as the next generation while the admission still holds
// (same session identity, same activation epoch, background probing allowed), logs
// it and rebuilds the views derived from it. Whether it published.
bool log_first_mile_generation(state::ClientCoreState& state, const WarmupAdmission& admission,
                               state::FirstMileResultMap results, std::set<std::string> ingress_pops,
                               const std::vector<std::string>& labels);

// Measures one target; the default runs node-echo probes.
using WarmupTargetRunner = std::function<boost::asio::awaitable<state::FirstMileResult>(const FirstMileProbeTarget&)>;

boost::asio::awaitable<void> run_first_mile_warmup(tolv::api::v1::GetClientBootstrapResponse bootstrap,
                                                   std::shared_ptr<state::ClientCoreState> state);
boost::asio::awaitable<void> run_first_mile_warmup(tolv::api::v1::GetClientBootstrapResponse bootstrap,
                                                   std::shared_ptr<state::ClientCoreState> state,
                                                   WarmupTargetRunner runner);

}  // namespace tolv::discovery
