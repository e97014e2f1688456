/*
 * Decides whether an HTTP request may become the bridge's WebSocket and returns a plain status and
 * body. admit_bridge_request routes on the path before any query and on the method, then runs the
 * handshake checks, and handle_pendra_match_upgrade judges the first Origin header and the offered
 * subprotocols before taking a connection permit. Header names and several tokens are compared
 * with ASCII-only case folding, and list-valued headers are split at commas and trimmed.
 */
#include "pendra_bridge/admission.hpp"

#include <algorithm>

#include "util/url_check.hpp"

#ifndef TOLV_PENDRA_WEB_DOMAIN
#error "TOLV_PENDRA_WEB_DOMAIN is set by the build"
#endif
#ifndef TOLV_PENDRA_STAGING_DOMAIN
#error "TOLV_PENDRA_STAGING_DOMAIN is set by the build"
#endif

namespace tolv::pendra_bridge {
namespace {

// Folds only A to Z, independent of locale; every other byte, including those above 127, is
// returned unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size check comes first, which also keeps std::equal within b.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Space, tab, line feed, form feed, carriage return: not vertical tab.
bool is_trimmed_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Trims both ends, so "\t a \f\r\n" becomes "a", while "b\v" keeps its vertical tab.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_trimmed_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed_space(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `each` with every comma-separated piece of every value of header `name`.
template <class Fn>
void for_each_listed(const BridgeRequest& request, std::string_view name, Fn each) {
  // Every header with a matching name counts, in received order, so two Sec-WebSocket-Protocol
  // lines both contribute.
  for (const auto& [field, value] : request.headers) {
    if (!equals_ignoring_case(field, name)) continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      // With no comma left, substr(0, npos) takes the rest; empty pieces are passed too, so "a,,b"
      // gives "a", "" and "b".
      each(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// Accepts bytes 32 to 126 and tab, so any other control byte or any byte above 126 refuses the
// origin before it is parsed.
bool is_printable_origin(std::string_view origin) {
  return std::all_of(origin.begin(), origin.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 32 && byte <= 126) || c == '\t';
  });
}

bool has_domain_suffix(std::string_view host, std::string_view domain) {
  // An empty domain matches nothing, not even an empty host.
  if (domain.empty()) return false;
  if (host == domain) return true;
  // Needs at least one byte before the dot. With domain "pendra.example" (14 bytes),
  // "a.pendra.example" passes because host[1] is '.', "evilpendra.example" fails on host[3], and
  // ".pendra.example" fails the length test because 15 > 15 is false.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

BridgeAnswer bare(unsigned status) { return BridgeAnswer{status, {}}; }

}  // namespace

const PendraDomains& service_pendra_domains() {
  // Built once, on the first call, from the build-time macros; later calls return the same object.
  static const PendraDomains domains{TOLV_PENDRA_WEB_DOMAIN, TOLV_PENDRA_STAGING_DOMAIN};
  return domains;
}

bool is_pendra_web_host(std::string_view host, std::string_view web_domain, std::string_view staging_domain) {
  return has_domain_suffix(host, web_domain) || has_domain_suffix(host, staging_domain);
}

bool is_allowed_pendra_origin(std::string_view origin, const PendraDomains& domains) {
  const auto url = util::check_url(origin);
  if (!url) return false;
  return url->scheme == "https" && (!url->port || *url->port == 443) && url->username.empty() &&
         url->password.empty() && url->path == "/" && !url->has_query && !url->has_fragment && url->has_host &&
         is_pendra_web_host(url->host, domains.web, domains.staging);
}

const std::string* BridgeRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    // The first match wins; the pointer refers into headers and lasts only as long as that entry
    // does.
    if (equals_ignoring_case(field, name)) return &value;
  }
  return nullptr;
}

std::vector<std::string> offered_subprotocols(const BridgeRequest& request) {
  std::vector<std::string> offered;
  for_each_listed(request, "Sec-WebSocket-Protocol", [&](std::string_view name) { offered.emplace_back(name); });
  return offered;
}

std::optional<BridgeAnswer> check_websocket_handshake(const BridgeRequest& request) {
  if (request.method != "GET") return BridgeAnswer{405, "Request method must be `GET`"};
  bool upgrade_listed = false;
  for_each_listed(request, "Connection",
                  [&](std::string_view token) { upgrade_listed = upgrade_listed || equals_ignoring_case(token, "upgrade"); });
  if (!upgrade_listed) return BridgeAnswer{400, "Connection header did not include 'upgrade'"};
  const std::string* upgrade = request.header("Upgrade");
  // Only the first Upgrade header is read, and its whole value must be websocket apart from case,
  // so a list such as "websocket, h2c" is refused.
  if (upgrade == nullptr || !equals_ignoring_case(*upgrade, "websocket")) {
    return BridgeAnswer{400, "`Upgrade` header did not include 'websocket'"};
  }
  if (request.header("Sec-WebSocket-Key") == nullptr) return BridgeAnswer{400, "`Sec-WebSocket-Key` header missing"};
  const std::string* version = request.header("Sec-WebSocket-Version");
  // Compares the exact bytes "13", with no trimming or list splitting.
  if (version == nullptr || *version != "13") {
    return BridgeAnswer{400, "`Sec-WebSocket-Version` header did not include '13'"};
  }
  // Only an HTTP/1.1 connection can switch protocols.
  if (request.version != 11) {
    return BridgeAnswer{426, "WebSocket request couldn't be upgraded since no upgrade state was present"};
  }
  return std::nullopt;
}

UpgradeDecision handle_pendra_match_upgrade(const PendraBridgeState& state, const BridgeRequest& request) {
  const std::string* origin = request.header("Origin");
  // Only the first Origin header is judged.
  if (origin == nullptr || !is_printable_origin(*origin) || !is_allowed_pendra_origin(*origin, state.domains)) {
    return {bare(403), std::nullopt};
  }
  const std::vector<std::string> offered = offered_subprotocols(request);
  // Needs an exact, case-sensitive match against one of the offered names.
  if (std::find(offered.begin(), offered.end(), kMatchStateSubprotocol) == offered.end()) {
    return {bare(400), std::nullopt};
  }
  // Taken last, so a request refused for its origin or subprotocol never holds a permit; an
  // admitted upgrade takes ownership of the permit.
  auto permit = state.connections.try_acquire();
  if (!permit) return {bare(429), std::nullopt};
  return {bare(101), AdmittedUpgrade{*origin, std::move(*permit)}};
}

UpgradeDecision admit_bridge_request(const PendraBridgeState& state, const BridgeRequest& request) {
  // Without a '?', find returns npos and the whole target is the path; any query is ignored.
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path != kPendraMatchPath) return {bare(404), std::nullopt};
  // A non-GET request gets a bare 405 here, so check_websocket_handshake's 405 text is not sent on
  // this path.
  if (request.method != "GET") return {bare(405), std::nullopt};
  if (auto refused = check_websocket_handshake(request)) return {std::move(*refused), std::nullopt};
  return handle_pendra_match_upgrade(state, request);
}

}  // namespace tolv::pendra_bridge
