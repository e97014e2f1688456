#pragma once

// Applying the SDR relay catalogue document that the control plane hands
// over. A document that does not parse never takes the runtime down: the
// store keeps the catalogue it had (empty at first) and the failure is logged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "state/routes/routes.hpp"

namespace tolv::state {

class ClientCoreState;

struct SdrRelayCatalogParseError {
  // "sdr relay catalog parse failed: " followed by the JSON reader's message
  // (with its line and column when known).
  std::string message;
};

// The parsed catalogue: the relay map (a repeated address keeps the last
// POP code) with the counts its log line reports.
struct SdrRelayLookup {
  SdrRelayCatalog catalog;
  std::string version;
  std::uint64_t relays = 0;      // entries of the document
  std::uint64_t ips = 0;         // distinct addresses in the map
  std::uint64_t valve_pops = 0;  // distinct POP codes in the map
  std::uint64_t bad_ip = 0;      // entries whose ipv4 text is no dotted-quad address
};
using ParsedSdrRelayCatalog = SdrRelayLookup;

// Only a strict dotted quad counts as an address: four decimal parts of at
// most 255 without leading zeros, nothing before or after.
std::expected<SdrRelayLookup, SdrRelayCatalogParseError> parse_sdr_relay_catalog_text(std::string_view text);

// Logs INFO "sdr relay catalog applied" (relays, ips, valve_pops, bad_ip,
// version, event), installs the relay map and wakes the routing-generation
// watch. `event` is "refresh" or "reconnect".
void note_sdr_relay_catalog_applied(ClientCoreState& state, SdrRelayLookup lookup, std::string_view event);

// Parses the document and applies it as a "refresh".
// A document that does not parse leaves the installed catalogue unchanged,
// logs ERROR "sdr relay catalog parse failed; keeping the previous catalog"
// and answers the parse error.
std::expected<SdrRelayLookup, SdrRelayCatalogParseError> apply_sdr_relay_catalog_document(ClientCoreState& state,
                                                                                          std::string_view text);

}  // namespace tolv::state
