#include "desktop_auth/tokens/oauth_config.hpp"

#include <array>

#include <fmt/format.h>

#include "desktop_auth/tokens/access_token.hpp"
#include "desktop_auth/tokens/json_record.hpp"
#include "proto/json/json_writer.hpp"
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

// What no configured URL may be, as handed in or as read back: without a host as written;
// with a user part, even an empty one (stored with the configuration, then sent as Basic
// credentials with every request); with a control character or blank; plain http off
// this machine.
std::optional<std::string> refused_url(std::string_view name, std::string_view url) {
  if (has_control_or_blank(url)) return credentials_refusal(name);
  const auto authority = written_authority(url);
  if (!authority || authority->empty()) return not_http_url(name);
  if (authority->find('@') != std::string_view::npos) return credentials_refusal(name);
  return plain_http_off_host(name, url);
}

// The trimmed text as written, not a parser's normal form.
std::expected<std::string, std::string> require_http_url(std::string_view name, std::string_view text) {
  auto trimmed = require_non_empty(name, text);
  if (!trimmed) return trimmed;
  if (has_control_or_blank(*trimmed)) return std::unexpected(credentials_refusal(name));
  const auto facts = util::check_url(*trimmed);
  if (!facts) return std::unexpected(fmt::format("{}: {}", name, facts.error()));
  if ((facts->scheme != "http" && facts->scheme != "https") || !facts->has_host) {
    return std::unexpected(not_http_url(name));
  }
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

std::optional<std::string> refused_config_url(const PersistedAuthConfig& config) {
  if (auto refused = refused_url("issuer_url", util::trim_white_space(config.issuer_url))) return refused;
  return refused_url("api_base_url", util::trim_white_space(config.api_base_url));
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

}  // namespace tolv::desktop_auth
