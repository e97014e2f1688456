#include "state/probing/probing_store.hpp"

namespace tolv::state {

bool ProbingStore::clear_chaos_config() {
  bool cleared = false;
  chaos_config_.update([&](const ChaosState& current) -> std::optional<ChaosState> {
    cleared = !current.empty();
    if (!cleared) return std::nullopt;
    // The window origin and the revision stay: a later configuration is
    // still compared against the revision the control plane last sent.
    ChaosState empty;
    empty.epoch = current.epoch;
    empty.revision = current.revision;
    empty.revision_baseline_reset = current.revision_baseline_reset;
    return empty;
  });
  if (cleared) bump_routing_generation();
  return cleared;
}

}  // namespace tolv::state
