#pragma once
// Who may open the bridge's WebSocket: one route, GET "/pendra-match"; the WebSocket
// handshake checked in a fixed order with its refusal texts; then the platform's web
// origin, the match-state subprotocol and a free connection permit, each refused with a
// bare status. Plain values here; the server turns them into HTTP.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pendra_bridge/bridge_state.hpp"
#include "rt/semaphore.hpp"

namespace tolv::pendra_bridge {

inline constexpr std::string_view kPendraMatchPath = "/pendra-match";
inline constexpr std::string_view kMatchStateSubprotocol = "pendra.match-state.v1";

// The service's two domains, fixed by the build (TOLV_PENDRA_WEB_DOMAIN,
// TOLV_PENDRA_STAGING_DOMAIN).
[[nodiscard]] const PendraDomains& service_pendra_domains();

// Either domain itself, or any name ending in "." and either domain; exact bytes.
[[nodiscard]] bool is_pendra_web_host(std::string_view host, std::string_view web_domain,
                                      std::string_view staging_domain);

// An https origin on port 443 without user information, path, query or fragment, whose
// host passes `is_pendra_web_host`.
[[nodiscard]] bool is_allowed_pendra_origin(std::string_view origin, const PendraDomains& domains);

struct BridgeRequest {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 for HTTP/1.0
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The first value of the header (ASCII case ignored).
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

struct BridgeAnswer {
  unsigned status = 0;
  std::string body;  // empty for every refusal after the handshake checks
};

// Every offered name of every Sec-WebSocket-Protocol header, split at commas and
// trimmed of space, tab, line feed, form feed and carriage return.
[[nodiscard]] std::vector<std::string> offered_subprotocols(const BridgeRequest& request);

// The first handshake check that fails, with its status and text; none when all pass.
[[nodiscard]] std::optional<BridgeAnswer> check_websocket_handshake(const BridgeRequest& request);

// An admitted upgrade: the origin text and the permit go with the connection.
struct AdmittedUpgrade {
  std::string origin;
  rt::Semaphore::Permit permit;
};

struct UpgradeDecision {
  BridgeAnswer answer;  // 101 when admitted
  std::optional<AdmittedUpgrade> admitted;
};

// Origin (403), subprotocol (400), permit (429), in this order; the permit is taken
// only when both checks before it pass.
[[nodiscard]] UpgradeDecision handle_pendra_match_upgrade(const PendraBridgeState& state, const BridgeRequest& request);

// Routing first (404 for other paths, 405 for other methods), then the handshake
// checks, then `handle_pendra_match_upgrade`.
[[nodiscard]] UpgradeDecision admit_bridge_request(const PendraBridgeState& state, const BridgeRequest& request);

}  // namespace tolv::pendra_bridge
