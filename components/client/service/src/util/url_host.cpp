#include "util/url_host.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/ascii.hpp"

namespace tolv::util {

bool is_loopback_host(std::string_view absolute_url) {
  const auto parsed = boost::urls::parse_absolute_uri(absolute_url);
  if (!parsed || !parsed->has_authority()) return false;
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

std::string url_without_userinfo(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out.append(url.substr(authority + at + 1));
  return out;
}

std::string url_origin(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "<unparsable>";
  const std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view host_port = url.substr(authority, authority_end - authority);
  if (const std::size_t at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);
  std::string out(url.substr(0, authority));
  out.append(host_port);
  return out;
}

}  // namespace tolv::util
