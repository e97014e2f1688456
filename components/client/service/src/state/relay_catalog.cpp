/*
 * Turns a relay catalogue document into a set of IPv4 relay addresses and installs that set in the
 * probing store. If the document itself fails to decode, the result is an error and the stored
 * catalogue is left as it was. On success the catalogue is replaced and the routing generation is
 * bumped.
 */
#include "state/relay_catalog.hpp"

#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "state/relay_catalog_document.hpp"

namespace tolv::state {

std::expected<ParsedSdrRelayCatalog, SdrRelayCatalogParseError> parse_sdr_relay_catalog_text(std::string_view text) {
  auto document = decode_sdr_relay_catalog_document(text);
  if (!document) {
    return std::unexpected(SdrRelayCatalogParseError{"sdr relay catalog parse failed: " + document.error().display()});
  }
  ParsedSdrRelayCatalog parsed;
  parsed.version = document->version;
  parsed.relays = document->relays.size();
  for (const auto& relay : document->relays) {
    // A bad ipv4 text is counted, not fatal, so the other entries still install. Duplicate
    // addresses collapse in the set, while relays still counts every entry.
    if (auto addr = util::parse_ipv4_bits(relay.ipv4)) {
      parsed.catalog.relay_addresses.insert(*addr);
    } else {
      ++parsed.bad_ip;
    }
  }
  return parsed;
}

std::expected<ParsedSdrRelayCatalog, SdrRelayCatalogParseError> apply_sdr_relay_catalog_document(
    ClientCoreState& state, std::string_view text) {
  auto parsed = parse_sdr_relay_catalog_text(text);
  if (!parsed) {
    TOLV_ERROR("tolv_service::state", "sdr relay catalog parse failed; keeping the previous catalog",
               {{"error", parsed.error().message},
                {"relay_ips",
                 static_cast<std::uint64_t>(state.probing().sdr_relay_catalog().load()->relay_addresses.size())}});
    return parsed;
  }
  // The catalogue is stored before the generation is bumped, so a watcher woken by the bump
  // already reads the new catalogue.
  state.probing().sdr_relay_catalog().store(parsed->catalog);
  state.probing().bump_routing_generation();
  return parsed;
}

}  // namespace tolv::state
