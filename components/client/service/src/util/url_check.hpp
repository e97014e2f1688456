#pragma once
// Checks a URL the way the WHATWG URL standard parses it (no base URL), as far as the
// command-line rules need: whether it parses, its scheme and whether it has a host.
// Failure reasons: "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name".

#include <expected>
#include <string>
#include <string_view>

namespace tolv::util {

struct UrlFacts {
  std::string scheme;  // lower case
  bool has_host = false;
};

[[nodiscard]] std::expected<UrlFacts, std::string> check_url(std::string_view input);

// What a URL parser reads of `input`: leading and trailing C0 controls and spaces
// removed, tabs and newlines removed everywhere.
[[nodiscard]] std::string url_parser_input(std::string_view input);

}  // namespace tolv::util
