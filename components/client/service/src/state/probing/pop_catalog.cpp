/*
 * Treats the current first-mile snapshot as the POP catalogue and lists its keys in the result
 * map's ascending order. It also builds measurement keys by trimming the texts, lowering the ASCII
 * letters of the first two only.
 */
#include "state/probing/pop_catalog.hpp"

#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"

namespace tolv::state {

namespace {

std::string trimmed_lower(std::string_view text) {
  std::string out(util::trim_white_space(text));
  // Only 'A'..'Z' are changed, so other bytes, including non-ASCII ones, pass through as they are,
  // whatever the locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

CellRef<FirstMileMeasurements> pop_catalog(const ClientCoreState& state) {
  return state.probing().first_mile_measurements().load();
}

std::vector<std::string> pop_catalog_keys(const ClientCoreState& state) {
  const auto catalog = pop_catalog(state);
  std::vector<std::string> keys;
  keys.reserve(catalog->results.size());
  for (const auto& [key, entry] : catalog->results) keys.push_back(key);
  return keys;
}

MeasurementKey measurement_key(std::string_view first, std::string_view second, std::string_view third,
                               std::string_view identifier) {
  // The identifier stays a view into the caller's text, so that text must outlive the returned
  // key.
  return {trimmed_lower(first), trimmed_lower(second), std::string(util::trim_white_space(third)), identifier};
}

}  // namespace tolv::state
