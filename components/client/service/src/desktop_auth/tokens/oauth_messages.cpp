/*
 * Builds and reads the messages of the OAuth refresh exchange with an issuer. Endpoint addresses
 * come from issuer_base, which trims and parses the issuer URL and gives its path a trailing '/';
 * issuer_endpoint then resolves a relative reference against that base. The refresh form is
 * encoded pair by pair through append_form_component. The JSON answers are decoded by json_record
 * against the member tables, whose positions are the indexes the decode callbacks switch on.
 */
#include "desktop_auth/tokens/oauth_messages.hpp"

#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "desktop_auth/tokens/json_record.hpp"
#include "util/ascii.hpp"
#include "util/text_trim.hpp"
#include "util/url_check.hpp"

namespace tolv::desktop_auth {

namespace {

bool form_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Safe bytes are copied, a space becomes '+', and every other byte becomes '%' plus two uppercase
// hex digits; '~' is not in form_safe, so it becomes %7E. Encoding is per byte, so UTF-8 'é' (C3
// A9) becomes "%C3%A9": 0xC3 >> 4 is 12, giving 'C', and 0xC3 & 0x0F is 3.
void append_form_component(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (form_safe(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::expected<boost::urls::url, std::string> issuer_base(std::string_view issuer_url) {
  const std::string_view trimmed = util::trim_white_space(issuer_url);
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) {
    // The URL standard's reason where it has one: Boost.URL's are parser states.
    const auto standard = util::check_url(trimmed);
    // The text from util::check_url is used when it also rejects the input; otherwise Boost.URL's
    // message is used.
    return std::unexpected(fmt::format("issuer_url: {}", standard ? parsed.error().message() : standard.error()));
  }
  boost::urls::url base(*parsed);
  if (!base.encoded_path().ends_with('/')) {
    std::string path(base.encoded_path());
    path.push_back('/');
    base.set_encoded_path(path);
  }
  return base;
}

// The position of a member is the callback's index: 0 is access_token, 1 is expires_in, 2 is
// refresh_token. Only access_token is marked true, and a body without it is refused.
constexpr std::array<json_record::Member, 3> kTokenMembers = {{
    {"access_token", true},
    {"expires_in", false},
    {"refresh_token", false},
}};

// Neither member is marked, so "{}" decodes to two empty optionals.
constexpr std::array<json_record::Member, 2> kErrorMembers = {{
    {"error", false},
    {"error_description", false},
}};

}  // namespace

std::expected<std::string, std::string> token_endpoint_url(std::string_view issuer_url) {
  auto base = issuer_base(issuer_url);
  if (!base) return std::unexpected(std::move(base.error()));
  return std::string(base->buffer());
}

std::expected<std::string, EndpointError> issuer_endpoint(std::string_view issuer_url, std::string_view relative) {
  auto base = issuer_base(issuer_url);
  if (!base) return std::unexpected(EndpointError{.issuer = true, .text = std::move(base.error())});
  auto reference = boost::urls::parse_relative_ref(relative);
  if (!reference) return std::unexpected(EndpointError{.text = reference.error().message()});
  boost::urls::url endpoint;
  if (auto resolved = boost::urls::resolve(*base, *reference, endpoint); !resolved) {
    return std::unexpected(EndpointError{.text = resolved.error().message()});
  }
  return std::string(endpoint.buffer());
}

std::string serialize_oauth_refresh_form(std::string_view grant_type, std::string_view client_id,
                                         std::string_view refresh_token) {
  std::string out;
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"grant_type", grant_type}, {"client_id", client_id}, {"refresh_token", refresh_token}};
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    append_form_component(out, name);
    out.push_back('=');
    append_form_component(out, value);
  }
  return out;
}

std::expected<OAuthTokenResponse, std::string> decode_oauth_token_response(std::string_view body) {
  return json_record::decode_as<OAuthTokenResponse>(
      body, kTokenMembers, true, [](OAuthTokenResponse& response, std::size_t index, proto_json::JsonReader& reader) {
        // Index 1 is the only integer member. Index 0 is read as text into access_token, and index
        // 2 into a newly engaged refresh_token.
        if (index == 1) return json_record::read_unsigned(reader, response.expires_in.emplace());
        return json_record::read_text(reader, index == 0 ? response.access_token : response.refresh_token.emplace());
      });
}

std::expected<OAuthErrorResponse, std::string> decode_oauth_error_response(std::string_view body) {
  return json_record::decode_as<OAuthErrorResponse>(
      body, kErrorMembers, true, [](OAuthErrorResponse& response, std::size_t index, proto_json::JsonReader& reader) {
        return json_record::read_text(reader, (index == 0 ? response.error : response.error_description).emplace());
      });
}

// A trimmed, lowercased code of invalid_grant or invalid_token decides before the status is
// checked, so status 500 with "invalid_token" counts as rejected. Without such a code, only 401
// and 403 reject.
bool is_session_rejected(std::uint16_t status, const std::optional<std::string>& error) {
  if (error) {
    const std::string code = util::ascii_lower(util::trim_white_space(*error));
    if (code == "invalid_grant" || code == "invalid_token") return true;
  }
  return status == 401 || status == 403;
}

}  // namespace tolv::desktop_auth
