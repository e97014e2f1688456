#pragma once

// The desktop app's OAuth configuration: as the local API hands it in, its
// validation, and the form it takes in "desktop-auth.json".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::desktop_auth {

// As handed in, before validation.
struct DesktopOAuthConfig {
  std::string client_id;
  std::string issuer_url;
  std::string redirect_uri;
  std::string scopes;  // the scope list in one text
  std::string api_base_url;
};

// Validated: every text trimmed, `api_base_url` without trailing '/'.
struct PersistedAuthConfig {
  std::string client_id;
  std::string issuer_url;
  std::string redirect_uri;
  std::string scopes;
  std::string api_base_url;

  friend bool operator==(const PersistedAuthConfig&, const PersistedAuthConfig&) = default;
};

// The first failure of: `client_id`, `scopes` not blank ("<name> must not be
// empty"); `issuer_url`, `api_base_url` absolute http(s) URLs with a host,
// also as written ("<scheme>://<host>...") ("<name>: <parser's reason>",
// "<name> must be an http(s) URL"), without a user part (even an empty one or
// one that ends in a backslash), control character or blank ("<name> must not
// carry credentials or control characters"; characters are looked at before
// the parser), without a backslash before the path ("<name> must not hold a
// backslash before its path: <URL>"), with a host that is a name of letters,
// digits and hyphens (at most 253 bytes, labels at most 63, none starting or
// ending with a hyphen, the last not a number), a dotted quad or a bracketed
// IPv6 address ("<name> host must be a DNS name or an IP address: <URL>",
// "<name> host is longer than 253 bytes: <URL>", "<name> host has a label
// longer than 63 bytes: <URL>"), a name not beginning with a dotted quad
// ("<name> host must not begin with an IPv4 address: <URL>"), a port, if any,
// from 1 to 65535 without a leading zero ("<name> port must be a number from 1
// to 65535 without a leading zero: <URL>"), no fragment ("<name> must not carry
// a fragment"), a path and query of RFC 3986 characters and whole
// percent-escapes ("<name> holds a character that must be percent-escaped:
// <URL>"), so that every URL reader finds the host and port written there
// ("<name> is read as another host by a URL parser: <URL>" should one not); the
// URL quoted, without user part, query or fragment, cut after 256 bytes), https
// unless the host is this machine ("<name> must use https unless the host is
// loopback").
[[nodiscard]] std::expected<PersistedAuthConfig, std::string> validate_desktop_oauth_config(
    const DesktopOAuthConfig& config);

// The file's bytes: one compact object of the five members in order.
[[nodiscard]] std::string encode_persisted_auth_config(const PersistedAuthConfig& config);
// All five members required, any order, unknown ones skipped, no repeats,
// nothing after the value; an array of the five texts in order also reads.
// The error is the JSON reader's text.
[[nodiscard]] std::expected<PersistedAuthConfig, std::string> decode_persisted_auth_config(std::string_view document);

// A stored file as the configuration its texts make when handed in anew:
// decoded, then held to validate_desktop_oauth_config and given its form, so
// that what is read is what a configure stores and the writer writes back to
// read the same. The error is the JSON reader's or the validation's text.
[[nodiscard]] std::expected<PersistedAuthConfig, std::string> read_persisted_auth_config(std::string_view document);

}  // namespace tolv::desktop_auth
