#pragma once
// Reads a URL the way the WHATWG URL standard parses it (no base URL), as far as the
// service's checks of configured URLs need: whether it parses, and its parts.
// Failure reasons: "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::util {

struct UrlFacts {
  std::string scheme;  // lower case
  bool has_host = false;
  // Serialised: a domain of a special scheme in ASCII lower case, IPv4 as four decimal
  // numbers, IPv6 in brackets in its shortest form. Empty without a host.
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string username;  // as written
  std::string password;  // as written
  // "." and ".." segments resolved; "/" for the empty path of a special scheme.
  std::string path;
  // The path split at "/" without its leading "/": "/a/b" gives {"a", "b"}, "/" gives {""}.
  std::vector<std::string> path_segments;
  bool has_query = false;  // a "?" is present, even with nothing after it
  bool has_fragment = false;
  std::string query;     // without the "?"
  std::string fragment;  // without the "#"
};

[[nodiscard]] std::expected<UrlFacts, std::string> check_url(std::string_view input);

// What a URL parser reads of `input`: leading and trailing C0 controls and spaces
// removed, tabs and newlines removed everywhere.
[[nodiscard]] std::string url_parser_input(std::string_view input);

}  // namespace tolv::util
