#include "util/url_host.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "util/ascii.hpp"
#include "util/url_check.hpp"

namespace tolv::util {

bool is_loopback_host(std::string_view absolute_url) {
  const auto parsed = boost::urls::parse_absolute_uri(absolute_url);
  if (!parsed || !parsed->has_authority()) return false;
  // Boost.URL reads "http://127.0.0.1.evil.test" as the host 127.0.0.1 and the path
  // ".evil.test", where a client connects to the whole name: after an authority, a path
  // that does not start with "/" means the host was cut short.
  if (const auto path = parsed->encoded_path(); !path.empty() && path.front() != '/') return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name:
      return equals_ascii_ignore_case(parsed->host_name(), "localhost");
    default:
      return false;
  }
}

bool is_plain_http_off_host(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !equals_ascii_ignore_case(url.substr(0, colon), "http")) return false;
  return !is_loopback_host(url);
}

namespace {

bool is_scheme(std::string_view text) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return false;
  for (const char c : text) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string url_for_display(std::string_view url) {
  // Spaces, tabs and newlines that a parser skips must not hide the authority from us.
  const std::string text = url_parser_input(url);
  const std::string_view s = text;
  std::size_t authority = 0;
  if (const std::size_t colon = s.find(':'); colon != std::string_view::npos && is_scheme(s.substr(0, colon))) {
    authority = colon + 1;
  }
  // Any run of "/" and "\" opens it, as in http URLs; a text without a scheme is all authority.
  // A "\" ends it for http but not for other schemes, so it ends nothing here: when in doubt
  // the last "@" hides more, never less.
  authority = std::min(s.find_first_not_of("/\\", authority), s.size());
  const std::size_t authority_end = std::min(s.find_first_of("/?#", authority), s.size());
  std::size_t host = authority;
  if (const std::size_t at = s.substr(authority, authority_end - authority).rfind('@'); at != std::string_view::npos) {
    host = authority + at + 1;
  }
  const std::size_t path_end = std::min(s.find_first_of("?#", authority_end), s.size());
  std::string out(s.substr(0, authority));
  out.append(s.substr(host, path_end - host));
  return out;
}

std::expected<std::string, std::string> url_with_path(std::string_view base_url, std::string_view path) {
  const auto base = boost::urls::parse_absolute_uri(base_url);
  if (!base) return std::unexpected(base.error().message());
  if (!base->has_authority() || base->encoded_host().empty()) {
    return std::unexpected(std::string("base URL has no host"));
  }
  const auto reference = boost::urls::parse_relative_ref(path);
  if (!reference) return std::unexpected(reference.error().message());
  boost::urls::url resolved;
  if (const auto done = boost::urls::resolve(*base, *reference, resolved); !done) {
    return std::unexpected(done.error().message());
  }
  return std::string(resolved.buffer());
}

}  // namespace tolv::util
