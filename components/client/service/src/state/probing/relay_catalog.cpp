/*
 * Turns relay catalogue document text into a map from relay address to POP code, with counts, and
 * installs that map into the client state's probing store. parse_sdr_relay_catalog_text decodes
 * the document, keeps each entry whose ipv4 text parses as an address, and counts the others.
 * note_sdr_relay_catalog_applied logs the counts, stores the map and bumps the routing generation.
 * apply_sdr_relay_catalog_document runs the two in turn; on a parse failure it logs and returns
 * the error without touching the store.
 */
#include "state/probing/relay_catalog.hpp"

#include <unordered_set>

#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/relay_catalog_document.hpp"

namespace tolv::state {

std::expected<SdrRelayLookup, SdrRelayCatalogParseError> parse_sdr_relay_catalog_text(std::string_view text) {
  auto document = decode_sdr_relay_catalog_document(text);
  if (!document) {
    return std::unexpected(SdrRelayCatalogParseError{"sdr relay catalog parse failed: " + document.error().display()});
  }
  SdrRelayLookup lookup;
  lookup.version = document->version;
  // relays counts every document entry, including those rejected below. So relays equals ips plus
  // bad_ip only when no address repeats.
  lookup.relays = document->relays.size();
  lookup.catalog.relay_addresses.reserve(document->relays.size());
  for (auto& relay : document->relays) {
    if (auto addr = util::parse_ipv4_bits(relay.ipv4)) {
      // insert_or_assign lets a later entry with the same address replace the earlier POP code, so
      // the last one wins.
      lookup.catalog.relay_addresses.insert_or_assign(*addr, std::move(relay.pop));
    } else {
      ++lookup.bad_ip;
    }
  }
  std::unordered_set<std::string_view> pops;
  for (const auto& [addr, pop] : lookup.catalog.relay_addresses) pops.insert(pop);
  lookup.ips = lookup.catalog.relay_addresses.size();
  lookup.valve_pops = pops.size();
  return lookup;
}

void note_sdr_relay_catalog_applied(ClientCoreState& state, SdrRelayLookup lookup, std::string_view event) {
  TOLV_INFO("tolv_service::runtime", "sdr relay catalog applied",
            {{"relays", lookup.relays},
             {"ips", lookup.ips},
             {"valve_pops", lookup.valve_pops},
             {"bad_ip", lookup.bad_ip},
             {"version", lookup.version},
             {"event", std::string(event)}});
  // Bumping only after the store means a subscriber woken by the new generation finds the new map
  // already installed.
  state.probing().sdr_relay_catalog().store(std::move(lookup.catalog));
  state.probing().bump_routing_generation();
}

std::expected<SdrRelayLookup, SdrRelayCatalogParseError> apply_sdr_relay_catalog_document(ClientCoreState& state,
                                                                                          std::string_view text) {
  auto parsed = parse_sdr_relay_catalog_text(text);
  if (!parsed) {
    // The store is left as it is. The logged relay_ips is the size of whatever catalogue is still
    // installed, which is 0 before any successful apply.
    TOLV_ERROR("tolv_service::state", "sdr relay catalog parse failed; keeping the previous catalog",
               {{"error", parsed.error().message},
                {"relay_ips",
                 static_cast<std::uint64_t>(state.probing().sdr_relay_catalog().load()->relay_addresses.size())}});
    return parsed;
  }
  // *parsed is copied into the call, so the caller still gets the full lookup, catalogue included,
  // as the return value.
  note_sdr_relay_catalog_applied(state, *parsed, "refresh");
  return parsed;
}

}  // namespace tolv::state
