#pragma once

// The point-of-presence catalogue of the first mile (the measured entry POPs
// by key), the node list published from it, and the key that names a
// measurement job's destination.

#include <string>
#include <string_view>
#include <vector>

#include "state/probing/first_mile.hpp"
#include "state/swap_cell.hpp"
#include "state/probing/valve_sdr.hpp"

namespace tolv::state {

class ClientCoreState;

// The current catalogue, shared: its results map is ordered by POP key.
CellRef<FirstMileMeasurements> pop_catalog(const ClientCoreState& state);
// The catalogue's POP keys in ascending order.
std::vector<std::string> pop_catalog_keys(const ClientCoreState& state);
// A copy of an entry's texts under its key.
inline NodeRecord pop_catalog_entry(const FirstMileResult& entry, const std::string& key) {
  return first_mile_node(entry, key);
}
// Rebuilds and publishes the node list (the discovered nodes) and wakes its watch.
inline void publish_node_list(ClientCoreState& state) { refresh_discovered_nodes(state); }

// Names a measurement job's destination: the first two texts trimmed and in
// ASCII lower case, the third only trimmed; the identifier is borrowed as is.
struct MeasurementKey {
  std::string first;
  std::string second;
  std::string third;
  std::string_view identifier;
  friend bool operator==(const MeasurementKey&, const MeasurementKey&) = default;
};
MeasurementKey measurement_key(std::string_view first, std::string_view second, std::string_view third,
                               std::string_view identifier);

}  // namespace tolv::state
