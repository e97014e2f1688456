#pragma once
// The relay catalogue document: the text form in which the control-plane client hands a
// received relay catalogue to the runtime. Its records are declared here by hand and are
// not the protobuf messages of the same names: members are snake_case only, some are
// required, and a record may also be given as a JSON array of its members in order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json/json_error.hpp"

namespace tolv::state::relay_document {

struct GeoPoint {
  double lat = 0.0;
  double lon = 0.0;
  friend bool operator==(const GeoPoint&, const GeoPoint&) = default;
};

struct SdrPortRange {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  friend bool operator==(const SdrPortRange&, const SdrPortRange&) = default;
};

struct SdrRelayEntry {
  std::string pop;                // Valve point-of-presence code; required
  std::string desc;               // may be empty
  std::optional<GeoPoint> geo;    // never written from a protobuf catalogue
  std::string ipv4;               // dotted IPv4 text, not checked here; required
  std::string cidr;               // required
  SdrPortRange port_range;        // required
  friend bool operator==(const SdrRelayEntry&, const SdrRelayEntry&) = default;
};

struct SdrRelayCatalog {
  std::string source;      // required
  std::string version;     // required
  std::string fetched_at;  // required; kept as text
  std::vector<SdrRelayEntry> relays;
  friend bool operator==(const SdrRelayCatalog&, const SdrRelayCatalog&) = default;
};

}  // namespace tolv::state::relay_document

namespace tolv::state {

// The whole document (one catalogue value, then only whitespace) or the reader's failure.
[[nodiscard]] std::expected<relay_document::SdrRelayCatalog, proto_json::JsonError>
decode_sdr_relay_catalog_document(std::string_view document);

// Compact JSON; `desc` is left out when empty and `geo` when absent. Cannot fail.
[[nodiscard]] std::string serialize_sdr_relay_catalog_document(
    const relay_document::SdrRelayCatalog& catalog);

}  // namespace tolv::state
