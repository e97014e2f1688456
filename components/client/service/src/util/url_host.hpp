#pragma once
// Rules on URL texts that guard credentials: which hosts are this machine, and
// URLs fit for log lines.

#include <expected>
#include <string>
#include <string_view>

namespace tolv::util {

// Whether the host of `absolute_url` is this machine: "localhost" (ASCII case
// ignored), an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1. False for a
// text that is no absolute URL with a host.
[[nodiscard]] bool is_loopback_host(std::string_view absolute_url);

// Whether `url` asks for plain http to a host that is not this machine; an http
// URL that does not parse counts as such.
[[nodiscard]] bool is_plain_http_off_host(std::string_view url);

// What a log line, an error text or an answer may show of `url`: scheme, host, port
// and path. User information (a credential), query and fragment are left out
// ("https://u:p@host:8443/x?k#f" gives "https://host:8443/x"). The authority is taken at
// least as wide as a URL parser takes it, so no spelling of a URL shows its credential.
[[nodiscard]] std::string url_for_display(std::string_view url);

// The absolute `path` ("/v1/...") on the scheme, host and port of `base_url`, whose own
// path, query and fragment give way; or why not: the URL parser's reason, or "base URL has
// no host".
[[nodiscard]] std::expected<std::string, std::string> url_with_path(std::string_view base_url, std::string_view path);

}  // namespace tolv::util
