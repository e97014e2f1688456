#include "util/url_check.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace tolv::util {
namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|';
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      auto val = [](char c) { return is_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; };
      out += static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal. nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && ascii_lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    unsigned d = 0;
    if (is_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (radix == 16 && is_hex(c)) d = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: too large either way
  }
  return v;
}

std::vector<std::string_view> split_on(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> split_dots(std::string_view s) { return split_on(s, '.'); }

// Whether the host's last label is a number, so the host must be an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

// The address of a host that `valid_ipv4` accepts, as dotted decimal.
std::string serialize_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) value |= *ipv4_number(parts[i]) << (8 * (3 - i));
  value += *ipv4_number(parts.back());
  return std::to_string((value >> 24) & 0xFF) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

// Lower-case hex pieces without leading zeros; the first longest run of two or more
// zero pieces becomes "::".
std::string serialize_ipv6(const unsigned char (&bytes)[16]) {
  std::uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string_view> parse_host(std::string_view host, bool special, std::string& serialized) {
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return kInvalidIpv6;
    const std::string inner(host.substr(1, host.size() - 2));
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, inner.c_str(), buf) != 1) return kInvalidIpv6;
    serialized = serialize_ipv6(buf);
    return std::nullopt;
  }
  if (!special) {
    for (unsigned char c : host) {
      if (forbidden_host_char(c)) return kInvalidDomainCharacter;
    }
    serialized = host;
    return std::nullopt;
  }
  const std::string decoded = percent_decode(host);
  if (!util::is_valid_utf8(decoded)) return kInvalidIdn;
  std::string ascii;
  for (char c : decoded) ascii += ascii_lower(c);
  if (ascii.empty()) return kEmptyHost;
  for (unsigned char c : ascii) {
    if (c < 0x80 && forbidden_domain_char(c)) return kInvalidDomainCharacter;
  }
  if (ends_in_number(ascii)) {
    if (!valid_ipv4(ascii)) return kInvalidIpv4;
    serialized = serialize_ipv4(ascii);
  } else {
    serialized = std::move(ascii);
  }
  return std::nullopt;
}

std::optional<std::string_view> check_port(std::string_view port, std::string_view scheme, UrlFacts& facts) {
  std::uint32_t v = 0;
  for (char c : port) {
    if (!is_digit(c)) return kInvalidPort;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return kInvalidPort;
  }
  const std::uint32_t default_port = scheme == "http" || scheme == "ws"     ? 80
                                     : scheme == "https" || scheme == "wss" ? 443
                                     : scheme == "ftp"                      ? 21
                                                                            : 0x10000;
  if (!port.empty() && v != default_port) facts.port = static_cast<std::uint16_t>(v);
  return std::nullopt;
}

bool single_dot(std::string_view s) { return s == "." || equals_ascii_ignore_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ascii_ignore_case(s, ".%2e") || equals_ascii_ignore_case(s, "%2e.") ||
         equals_ascii_ignore_case(s, "%2e%2e");
}

// Takes the query and fragment off what follows the authority; gives the path part.
std::string_view take_query_fragment(std::string_view rest, UrlFacts& facts) {
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    facts.has_fragment = true;
    facts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    facts.has_query = true;
    facts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  return rest;
}

// Splits what follows the authority into path, query and fragment.
void read_path_query_fragment(std::string_view rest, bool special, UrlFacts& facts) {
  rest = take_query_fragment(rest, facts);
  if (rest.empty()) {
    if (special) {
      facts.path = "/";
      facts.path_segments = {""};
    }
    return;
  }
  std::string raw(rest.substr(1));
  if (special) std::replace(raw.begin(), raw.end(), '\\', '/');
  std::vector<std::string_view> pieces = split_on(raw, '/');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    if (double_dot(pieces[i])) {
      if (!facts.path_segments.empty()) facts.path_segments.pop_back();
      if (last) facts.path_segments.emplace_back();
    } else if (single_dot(pieces[i])) {
      if (last) facts.path_segments.emplace_back();
    } else {
      facts.path_segments.emplace_back(pieces[i]);
    }
  }
  for (const std::string& segment : facts.path_segments) {
    facts.path += '/';
    facts.path += segment;
  }
  if (facts.path.empty() && special) {
    facts.path = "/";
    facts.path_segments = {""};
  }
}

}  // namespace

std::string url_parser_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  s.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  return s;
}

std::expected<UrlFacts, std::string> check_url(std::string_view input) {
  const std::string s = url_parser_input(input);
  if (s.empty() || !is_alpha(s[0])) return std::unexpected(std::string(kRelativeWithoutBase));
  std::size_t i = 0;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return std::unexpected(std::string(kRelativeWithoutBase));

  UrlFacts facts;
  for (std::size_t k = 0; k < i; ++k) facts.scheme += ascii_lower(s[k]);
  std::string_view rest = std::string_view(s).substr(i + 1);
  const bool special = is_special(facts.scheme);

  if (special && facts.scheme != "file") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//") || (facts.scheme == "file" && rest.starts_with("\\\\"))) {
    rest.remove_prefix(2);
  } else {
    // An opaque path (or a file URL without authority): no host.
    if (facts.scheme == "file" || rest.starts_with('/')) {
      read_path_query_fragment(rest, special, facts);
    } else {
      facts.path = take_query_fragment(rest, facts);
    }
    return facts;
  }

  const std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    facts.username = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) facts.password = userinfo.substr(colon + 1);
    authority.remove_prefix(at + 1);
    if (authority.empty() && facts.scheme != "file") return std::unexpected(std::string(kEmptyHost));
  }

  std::string_view host = authority;
  std::string_view port;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      break;
    }
  }

  if (facts.scheme == "file") {
    if (host.empty() || host == "localhost") {
      read_path_query_fragment(after, special, facts);
      return facts;
    }
  } else if (host.empty()) {
    if (special) return std::unexpected(std::string(kEmptyHost));
    if (auto err = check_port(port, facts.scheme, facts)) return std::unexpected(std::string(*err));
    facts.has_host = true;
    read_path_query_fragment(after, special, facts);
    return facts;
  }
  if (auto err = parse_host(host, special, facts.host)) return std::unexpected(std::string(*err));
  if (auto err = check_port(port, facts.scheme, facts)) return std::unexpected(std::string(*err));
  facts.has_host = true;
  read_path_query_fragment(after, special, facts);
  return facts;
}

}  // namespace tolv::util
