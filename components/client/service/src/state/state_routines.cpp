#include "state/state_routines.hpp"

namespace tolv::state {

std::vector<RelayCacheEntry> collect_unexpired_entries(const RelayCacheMap& entries, MonotonicInstant now) {
  std::vector<RelayCacheEntry> fresh;
  for (const auto& [key, entry] : entries) {
    if (now < entry.expires_at) fresh.push_back(entry);
  }
  return fresh;
}

}  // namespace tolv::state
