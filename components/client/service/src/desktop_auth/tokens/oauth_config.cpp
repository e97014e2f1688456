#include "desktop_auth/tokens/oauth_config.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "desktop_auth/tokens/access_token.hpp"
#include "desktop_auth/tokens/json_record.hpp"
#include "proto/json/json_writer.hpp"
#include "util/debug_quoted.hpp"
#include "util/hex.hpp"
#include "util/text_trim.hpp"
#include "util/url_check.hpp"
#include "util/url_host.hpp"
#include "util/utf8.hpp"

namespace tolv::desktop_auth {

namespace {

// The access token travels to both: never in clear text off this machine.
std::optional<std::string> plain_http_off_host(std::string_view name, std::string_view url) {
  if (!util::is_plain_http_off_host(url)) return std::nullopt;
  return fmt::format("{} must use https unless the host is loopback", name);
}

// A control character or blank could end a header line the URL goes into; the parser
// would quietly drop some of them, so they are looked for before it runs.
bool has_control_or_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const util::Utf8Sequence seq = util::decode_utf8_at(text, at);
    if (seq.length == 0) {  // not UTF-8: the parser's to judge
      ++at;
      continue;
    }
    const char32_t c = seq.code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || util::is_white_space(c)) return true;
    at += seq.length;
  }
  return false;
}

std::string credentials_refusal(std::string_view name) {
  return fmt::format("{} must not carry credentials or control characters", name);
}

std::string not_http_url(std::string_view name) { return fmt::format("{} must be an http(s) URL", name); }

// The authority as written: what follows "<scheme>://" up to the path, query or fragment;
// none without the two slashes. The HTTP client reads a URL so, while the URL parser
// skips extra slashes and takes a backslash for '/': "https:////h/t" has no host to the
// client and the host "h" to the parser.
std::optional<std::string_view> written_authority(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::string_view rest = url.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The URL in an error: without user part, query or fragment, and cut to a length an
// answer or a log line can carry (a host alone may be as long as the caller likes).
std::string shown_url(std::string_view url) {
  constexpr std::size_t kShown = 256;
  const std::string shown = util::url_for_display(url);
  const std::string_view input = shown;
  if (input.size() <= kShown) return util::debug_quoted(input);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return util::debug_quoted(input.substr(0, cut)) + "...";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return util::hex_digit_value(c) >= 0; }
bool is_name_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// The length of the four decimal numbers up to 255 without leading zeros that `host` starts
// with, or 0: the one spelling of an IPv4 address that every reader of the URL takes for the
// same address. Boost.URL takes one at the start of a longer name for the host and the rest
// for the path ("8.8.8.8x/t" is 8.8.8.8 and "x/t" to it, "8.8.8.8x" to the others).
std::size_t dotted_quad_length(std::string_view host) {
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at == host.size() || host[at] != '.') return 0;
      ++at;
    }
    const std::size_t digits = std::min(host.find_first_not_of("0123456789", at), host.size()) - at;
    if (digits == 0 || digits > 3 || (digits > 1 && host[at] == '0')) return 0;
    unsigned value = 0;
    for (const char c : host.substr(at, digits)) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return 0;
    at += digits;
  }
  return at;
}

// The URL parser reads a name that ends in a number (decimal, or hexadecimal after "0x")
// as an IPv4 address in one of its short spellings.
bool is_number_label(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::ranges::all_of(label.substr(2), is_hex_digit);
  }
  return !label.empty() && std::ranges::all_of(label, is_digit);
}

// The host and the port with its ':' (empty when none) of an authority without user part.
std::pair<std::string_view, std::string_view> split_authority(std::string_view authority) {
  std::size_t host_end = std::min(authority.find(':'), authority.size());
  if (authority.starts_with('[')) host_end = std::min(authority.find(']'), authority.size() - 1) + 1;
  return {authority.substr(0, host_end), authority.substr(host_end)};
}

// The host as written must be what the URL parser, the token endpoint's resolver and the
// HTTP client all read: a name of letters, digits and hyphens, a dotted quad or an IPv6
// literal, then at most a decimal port from 1 to 65535. One of them reads any other spelling
// otherwise, or refuses it.
std::optional<std::string> refused_host(std::string_view name, std::string_view url, std::string_view authority) {
  const auto not_a_host = [&] {
    return fmt::format("{} host must be a DNS name or an IP address: {}", name, shown_url(url));
  };
  const auto [host, port] = split_authority(authority);
  if (host.starts_with('[')) {
    const std::string_view inside = host.substr(1, host.size() - 2);
    const bool literal_chars =
        std::ranges::all_of(inside, [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; });
    if (!host.ends_with(']') || host.size() < 3 || !literal_chars) return not_a_host();
  }
  if (!port.empty()) {
    if (!port.starts_with(':') || !std::ranges::all_of(port.substr(1), is_digit)) return not_a_host();
    // An empty port is the scheme's; "0" and leading zeros are spellings some reader takes
    // apart from the others, or for no port at all.
    if (port.size() > 1 && port[1] == '0') {
      return fmt::format("{} port must be a number from 1 to 65535 without a leading zero: {}", name, shown_url(url));
    }
  }
  if (host.starts_with('[') || dotted_quad_length(host) == host.size()) return std::nullopt;

  // A name; one trailing dot (a fully qualified name) is no label of its own.
  std::string_view labels = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  if (labels.size() > 253) return fmt::format("{} host is longer than 253 bytes: {}", name, shown_url(url));
  std::string_view last;
  while (true) {
    const std::size_t dot = labels.find('.');
    last = labels.substr(0, dot);
    if (last.empty() || !std::ranges::all_of(last, is_name_char) || last.front() == '-' || last.back() == '-') {
      return not_a_host();
    }
    if (last.size() > 63) return fmt::format("{} host has a label longer than 63 bytes: {}", name, shown_url(url));
    if (dot == std::string_view::npos) break;
    labels.remove_prefix(dot + 1);
  }
  if (is_number_label(last)) return not_a_host();
  if (dotted_quad_length(host) != 0) {
    return fmt::format("{} host must not begin with an IPv4 address: {}", name, shown_url(url));
  }
  return std::nullopt;
}

// RFC 3986's characters of a path and a query, apart from "%", which must start an escape
// of two hexadecimal digits. The URL standard takes more and escapes them; Boost.URL, which
// builds the token endpoint and the API's addresses, refuses them.
bool is_path_or_query_char(char c) {
  return is_name_char(c) || std::string_view("._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

bool has_bare_character(std::string_view rest) {
  for (std::size_t at = 0; at < rest.size(); ++at) {
    if (rest[at] == '%') {
      if (at + 2 >= rest.size() || !is_hex_digit(rest[at + 1]) || !is_hex_digit(rest[at + 2])) return true;
      at += 2;
    } else if (!is_path_or_query_char(rest[at])) {
      return true;
    }
  }
  return false;
}

// Whether Boost.URL reads `url` with the host and port written in `authority`: the rules
// above make it so, and this holds them to it.
bool boost_reads_as_written(std::string_view url, std::string_view authority) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  const auto [host, port] = split_authority(authority);
  if (parsed->encoded_host() != host || parsed->has_port() != !port.empty()) return false;
  if (!port.empty() && parsed->port() != port.substr(1)) return false;
  return parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/');
}

// Every rule a configured URL must pass, as handed in and as read back from the file;
// `url` is trimmed and not empty. No host as written; a user part, even an empty one, as
// written or as the parser reads it (stored with the configuration, then sent as Basic
// credentials with every request); a backslash before the path, which the parser takes
// for '/' and the HTTP client for part of the host; a host that is no name or address; a
// fragment or a character of the path or query that the request builders refuse; plain
// http off this machine.
std::optional<std::string> refused_url(std::string_view name, std::string_view url) {
  if (has_control_or_blank(url)) return credentials_refusal(name);
  const auto facts = util::check_url(url);
  if (!facts) return fmt::format("{}: {}", name, facts.error());
  if ((facts->scheme != "http" && facts->scheme != "https") || !facts->has_host) return not_http_url(name);
  const auto authority = written_authority(url);
  if (!authority || authority->empty()) return not_http_url(name);
  if (authority->find('@') != std::string_view::npos || !facts->username.empty() || !facts->password.empty()) {
    return credentials_refusal(name);
  }
  if (authority->find('\\') != std::string_view::npos) {
    return fmt::format("{} must not hold a backslash before its path: {}", name, shown_url(url));
  }
  if (auto refused = refused_host(name, url, *authority)) return refused;
  if (facts->has_fragment) return fmt::format("{} must not carry a fragment", name);
  const auto path_at = static_cast<std::size_t>(authority->data() + authority->size() - url.data());
  if (has_bare_character(url.substr(path_at))) {
    return fmt::format("{} holds a character that must be percent-escaped: {}", name, shown_url(url));
  }
  if (!boost_reads_as_written(url, *authority)) {
    return fmt::format("{} is read as another host by a URL parser: {}", name, shown_url(url));
  }
  return plain_http_off_host(name, url);
}

// The trimmed text as written, not a parser's normal form.
std::expected<std::string, std::string> require_http_url(std::string_view name, std::string_view text) {
  auto trimmed = require_non_empty(name, text);
  if (!trimmed) return trimmed;
  if (auto refused = refused_url(name, *trimmed)) return std::unexpected(std::move(*refused));
  return trimmed;
}

constexpr std::array<json_record::Member, 5> kFileMembers = {{
    {"client_id", true},
    {"issuer_url", true},
    {"redirect_uri", true},
    {"scopes", true},
    {"api_base_url", true},
}};

template <class Config>
auto& file_member(Config& config, std::size_t index) {
  decltype(&config.client_id) fields[] = {&config.client_id, &config.issuer_url, &config.redirect_uri, &config.scopes,
                                          &config.api_base_url};
  return *fields[index];
}

}  // namespace

std::expected<PersistedAuthConfig, std::string> validate_desktop_oauth_config(const DesktopOAuthConfig& config) {
  PersistedAuthConfig out;
  auto client_id = require_non_empty("client_id", config.client_id);
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  auto issuer_url = require_http_url("issuer_url", config.issuer_url);
  if (!issuer_url) return std::unexpected(std::move(issuer_url.error()));
  auto scopes = require_non_empty("scopes", config.scopes);
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  auto api_base_url = require_http_url("api_base_url", config.api_base_url);
  if (!api_base_url) return std::unexpected(std::move(api_base_url.error()));
  while (!api_base_url->empty() && api_base_url->back() == '/') api_base_url->pop_back();
  return PersistedAuthConfig{.client_id = std::move(*client_id),
                             .issuer_url = std::move(*issuer_url),
                             .redirect_uri = std::string(util::trim_white_space(config.redirect_uri)),
                             .scopes = std::move(*scopes),
                             .api_base_url = std::move(*api_base_url)};
}

std::string encode_persisted_auth_config(const PersistedAuthConfig& config) {
  std::string out;
  proto_json::JsonWriter writer(out);
  writer.begin_object();
  for (std::size_t i = 0; i < kFileMembers.size(); ++i) {
    writer.member(kFileMembers[i].name);
    writer.string(file_member(config, i));
  }
  writer.end_object();
  return out;
}

std::expected<PersistedAuthConfig, std::string> decode_persisted_auth_config(std::string_view document) {
  return json_record::decode_as<PersistedAuthConfig>(
      document, kFileMembers, false,
      [](PersistedAuthConfig& config, std::size_t index, proto_json::JsonReader& reader) {
        return json_record::read_text(reader, file_member(config, index));
      });
}

std::expected<PersistedAuthConfig, std::string> read_persisted_auth_config(std::string_view document) {
  auto stored = decode_persisted_auth_config(document);
  if (!stored) return stored;
  return validate_desktop_oauth_config(DesktopOAuthConfig{.client_id = std::move(stored->client_id),
                                                          .issuer_url = std::move(stored->issuer_url),
                                                          .redirect_uri = std::move(stored->redirect_uri),
                                                          .scopes = std::move(stored->scopes),
                                                          .api_base_url = std::move(stored->api_base_url)});
}

}  // namespace tolv::desktop_auth
