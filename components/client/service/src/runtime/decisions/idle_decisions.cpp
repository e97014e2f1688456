#include "runtime/decisions/idle_decisions.hpp"

#include <algorithm>
#include <vector>

#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "state/route_lookups.hpp"

namespace tolv::runtime {

void clear_idle_forwarding_decision(state::ClientCoreState& state, RuntimeContext& ctx, Instant now,
                                    std::uint64_t idle_ms) {
  std::vector<util::SocketAddress> idle;
  std::vector<util::SocketAddress> active;
  for (const auto& [destination, flow] : ctx.flows) {
    const std::optional<Instant> last = std::max(flow.last_outbound_at, flow.last_return_at);
    const bool quiet = !last || whole_millis(now - *last) >= idle_ms;
    (quiet ? idle : active).push_back(destination);
  }
  if (idle.empty()) return;
  auto same_ip = [](const util::SocketAddress& a, const util::SocketAddress& b) {
    return a.is_v4() == b.is_v4() && a.v4_bits() == b.v4_bits() && a.v6_octets() == b.v6_octets();
  };
  for (const auto& destination : idle) {
    ctx.flows.erase(destination);
    const bool in_use = std::any_of(active.begin(), active.end(),
                                    [&](const util::SocketAddress& a) { return same_ip(a, destination); });
    if (in_use) continue;
    const auto decision = state::destination_decision_id(state, destination);
    if (decision && state.routes().clear_forwarding_decision(destination, *decision)) {
      TOLV_INFO("tolv_service::runtime", "idle forwarding decision cleared", {{"dest", destination.to_string()}});
    }
  }
}

}  // namespace tolv::runtime
