#pragma once

// Applying the SDR relay catalogue document that the control plane hands
// over. A document that does not parse never takes the runtime down: the
// store keeps the catalogue it had (empty at first) and the failure is logged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "state/routes.hpp"

namespace tolv::state {

class ClientCoreState;

struct SdrRelayCatalogParseError {
  // "sdr relay catalog parse failed: " followed by the JSON reader's message
  // (with its line and column when known).
  std::string message;
};

struct ParsedSdrRelayCatalog {
  SdrRelayCatalog catalog;
  std::string version;
  std::uint64_t relays = 0;  // entries of the document
  std::uint64_t bad_ip = 0;  // entries whose ipv4 text is no IPv4 address
};

std::expected<ParsedSdrRelayCatalog, SdrRelayCatalogParseError> parse_sdr_relay_catalog_text(std::string_view text);

// Parses and installs the document and wakes the routing-generation watch.
// A document that does not parse leaves the installed catalogue unchanged,
// logs ERROR "sdr relay catalog parse failed; keeping the previous catalog"
// and answers the parse error.
std::expected<ParsedSdrRelayCatalog, SdrRelayCatalogParseError> apply_sdr_relay_catalog_document(
    ClientCoreState& state, std::string_view text);

}  // namespace tolv::state
