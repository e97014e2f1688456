/*
 * Decides which kind of access network the client uses to reach a session's targets. Target texts
 * are parsed into socket addresses and deduplicated in first-seen order. Each address is resolved
 * through the lookup to its best-route interface index, and the first address's index also to its
 * interface row. The row is classified from its type, tunnel type, physical medium and hardware
 * and connector flags. Any failed parse or lookup yields Unknown, and a target that resolves to a
 * different index yields Mixed.
 */
#include "transport/access_network.hpp"

#include <algorithm>

namespace tolv::transport {

namespace {

// Linear search over a short brace list, so each rule below can name several raw type values.
bool type_is(std::uint32_t type, std::initializer_list<std::uint32_t> values) {
  return std::find(values.begin(), values.end(), type) != values.end();
}

}  // namespace

// Switches on the raw number rather than the enum, so any value (0 or 42 in the tests) gets a
// label; Unknown's own value 7 falls through to the default.
std::string_view access_network_label(std::uint32_t value) {
  switch (value) {
    case 1: return "wifi";
    case 2: return "ethernet";
    case 3: return "vpn_tunnel";
    case 4: return "cellular";
    case 5: return "mixed";
    case 6: return "other";
    default: return "unknown";
  }
}

AccessNetworkType classify_interface_row(const platform::InterfaceRow& row, bool mixed) {
  // Checked first, so Mixed overrides anything the row says.
  if (mixed) return AccessNetworkType::Mixed;
  // A nonzero tunnel type wins over type and medium: the test row {6, 2, 14, ...} is VpnTunnel,
  // not Ethernet.
  if (row.tunnel_type != 0) return AccessNetworkType::VpnTunnel;
  if (type_is(row.type, {23, 108, 131})) return AccessNetworkType::VpnTunnel;
  if (type_is(row.type, {243, 244})) return AccessNetworkType::Cellular;
  // Checked before the Wi-Fi test, so medium 8 is Cellular even on type 6.
  if (row.physical_medium_type == 8) return AccessNetworkType::Cellular;
  if (row.type == 71 || row.physical_medium_type == 1 || row.physical_medium_type == 9) return AccessNetworkType::Wifi;
  if (row.physical_medium_type == 14 || type_is(row.type, {6, 26, 62, 69, 117})) {
    // Wired rows count as Ethernet only with both flags set; either flag false gives Other.
    return row.hardware_interface && row.connector_present ? AccessNetworkType::Ethernet : AccessNetworkType::Other;
  }
  return AccessNetworkType::Other;
}

AccessNetworkType classify_access_network(std::span<const util::SocketAddress> targets,
                                          platform::InterfaceLookup& lookup) {
  if (targets.empty()) return AccessNetworkType::Unknown;
  // Only the first target's row is classified; later targets contribute only their index.
  const auto first_index = lookup.best_interface(targets[0]);
  if (!first_index) return AccessNetworkType::Unknown;
  const auto row = lookup.interface_row(*first_index);
  if (!row) return AccessNetworkType::Unknown;
  bool mixed = false;
  // Both lookups run for every later target, and the loop never stops early on Mixed, so a failure
  // further down still turns the whole result into Unknown.
  for (const util::SocketAddress& target : targets.subspan(1)) {
    const auto index = lookup.best_interface(target);
    if (!index || !lookup.interface_row(*index)) return AccessNetworkType::Unknown;
    mixed = mixed || *index != *first_index;
  }
  return classify_interface_row(*row, mixed);
}

std::optional<AccessNetworkType> classify_session_access_network(const TargetDescription& targets,
                                                                 platform::InterfaceLookup& lookup) {
  if (std::holds_alternative<NoTarget>(targets)) return std::nullopt;
  if (std::holds_alternative<UnsupportedTargets>(targets)) return AccessNetworkType::Unknown;
  std::vector<std::string> texts;
  if (const auto* one = std::get_if<std::string>(&targets)) {
    texts.push_back(*one);
  } else {
    // Copies the list so that the single-string form and the list form share the loop below.
    texts = std::get<std::vector<std::string>>(targets);
  }
  // Returns before any lookup, so an empty list costs no system query.
  if (texts.empty()) return std::nullopt;
  std::vector<util::SocketAddress> addresses;
  for (const std::string& text : texts) {
    const auto parsed = util::parse_socket_address(text);
    // One unparsable text spoils the whole set.
    if (!parsed) return AccessNetworkType::Unknown;
    // The linear duplicate check keeps the first-seen order, so the first text still picks the
    // deciding interface and repeats cost no extra query.
    if (std::find(addresses.begin(), addresses.end(), *parsed) == addresses.end()) addresses.push_back(*parsed);
  }
  return classify_access_network(addresses, lookup);
}

}  // namespace tolv::transport
