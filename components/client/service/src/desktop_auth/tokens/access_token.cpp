/*
 * Decodes the payload segment of a JWT-shaped access token without checking any signature, and
 * turns its claims into a DesktopSession. decode_access_token_claims takes the text between the
 * first and second '.', decodes it with the strict base64url reader below and parses it as one
 * JSON value. access_token_subject and session_from_claims both start from that result.
 * session_from_claims reads "sub", then "exp" (or the caller's fallback), then the first
 * session-id claim present, then two role flags. has_role_claim sets each flag by trying the JSON
 * pointer paths in kRolePaths.
 */
#include "desktop_auth/tokens/access_token.hpp"

#include <cstdint>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "proto/json/json_value.hpp"
#include "util/ascii.hpp"
#include "util/text_trim.hpp"

namespace tolv::desktop_auth {

namespace {

// Maps a base64url symbol to its 6-bit value, 0 to 63. Anything outside that alphabet gives -1,
// including '=', '+' and '/'.
int base64url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// RFC 4648 section 5 without padding, canonical: the bits a short last group
// leaves over must be zero.
std::expected<std::string, std::string> decode_base64url(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int digit = base64url_digit(text[i]);
    if (digit < 0) {
      return std::unexpected(fmt::format("invalid symbol {} at offset {}", static_cast<unsigned char>(text[i]), i));
    }
    // bits keeps shifting left, and its high bits fall off the 32-bit value. Only the lowest count
    // + 8 bits are ever read, so that wrap does not change the output.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    count += 6;
    // Once 8 or more bits are pending, the top 8 of them form a byte. count is left at 0, 2, 4 or
    // 6 after each symbol.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // This is checked after the loop, so a bad symbol is reported before a bad length. One symbol
  // past a group of four gives only 6 bits, not a whole byte, as with "h.e.s" in the tests.
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid input length"));
  // The count bits left over must be zero. "eyJ" yields two bytes with 2 bits over, and 'J' (value
  // 9, binary 001001) leaves 01, so it fails at offset 2. With count 0 the mask is 0 and nothing
  // is checked.
  if ((bits & ((1u << count) - 1)) != 0) {
    return std::unexpected(fmt::format("invalid last symbol at offset {}", text.size() - 1));
  }
  return out;
}

bool is_blank(std::string_view text) { return util::trim_white_space(text).empty(); }

// Returns null both when claims is no object (an array payload, say) and when the name is absent,
// so callers treat the two cases the same.
const boost::json::value* member(const boost::json::value& claims, std::string_view name) {
  const boost::json::object* object = claims.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

// Accepts a JSON integer held as uint64 or as a non-negative int64. A fraction, a negative number,
// text or null gives none.
std::optional<std::uint64_t> non_negative_integer(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* u = value->if_uint64()) return *u;
  if (const std::int64_t* i = value->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

constexpr std::string_view kRolePaths[] = {
    "/role",
    "/roles",
    "/metadata/role",
    "/metadata/roles",
    "/public_metadata/role",
    "/public_metadata/roles",
    "/publicMetadata/role",
    "/publicMetadata/roles",
};

// The trimmed, ASCII-lowered candidate must equal an entry exactly, so entries of `wanted` must be
// lower case. "administrator" does not match "admin".
bool is_wanted_role(std::string_view candidate, std::span<const std::string_view> wanted) {
  const std::string_view trimmed = util::trim_white_space(candidate);
  if (trimmed.empty()) return false;
  const std::string lower = util::ascii_lower(trimmed);
  for (const std::string_view name : wanted) {
    if (lower == name) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> require_non_empty(std::string_view name, std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} must not be empty", name));
  return std::string(trimmed);
}

std::expected<boost::json::value, std::string> decode_access_token_claims(std::string_view token) {
  // Only the first '.' is required. With no second '.' the payload runs to the end. An empty
  // payload decodes to no bytes, which the JSON parser then refuses.
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(std::string("clerk access token is not a jwt"));
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = decode_base64url(payload);
  if (!bytes) return std::unexpected(fmt::format("clerk access token payload: {}", bytes.error()));
  auto claims = proto_json::decode_json_value(*bytes);
  if (!claims) return std::unexpected(fmt::format("clerk access token claims: {}", claims.error().display()));
  return std::move(*claims);
}

// Every decoding error becomes none. The sub comes back untrimmed; it only has to be non-blank.
std::optional<std::string> access_token_subject(std::string_view access_token) {
  const auto claims = decode_access_token_claims(access_token);
  if (!claims) return std::nullopt;
  const boost::json::value* sub = member(*claims, "sub");
  if (sub == nullptr || !sub->is_string() || is_blank(sub->get_string())) return std::nullopt;
  return std::string(sub->get_string());
}

std::expected<DesktopSession, std::string> session_from_claims(std::string_view token,
                                                               std::uint64_t fallback_expires_at) {
  // The trimmed token is both what gets decoded and what is stored, so surrounding whitespace
  // neither breaks decoding nor ends up in access_token.
  auto trimmed = require_non_empty("access_token", token);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  auto claims = decode_access_token_claims(*trimmed);
  if (!claims) return std::unexpected(std::move(claims.error()));

  DesktopSession session;
  const boost::json::value* sub = member(*claims, "sub");
  if (sub == nullptr || !sub->is_string() || is_blank(sub->get_string())) {
    return std::unexpected(std::string("clerk access token is missing sub"));
  }
  session.user_id = std::string(sub->get_string());

  // A usable exp wins even when it is 0. A fallback of 0 means no fallback, so then a missing or
  // unusable exp is refused.
  if (const auto exp = non_negative_integer(member(*claims, "exp"))) {
    session.expires_at = *exp;
  } else if (fallback_expires_at != 0) {
    session.expires_at = fallback_expires_at;
  } else {
    return std::unexpected(std::string("clerk access token is missing exp"));
  }

  // The first claim present decides, even when it is no text.
  for (const std::string_view name : {"sid", "session_id", "jti"}) {
    // For {"sid":null,"session_id":"abc"} the loop stops at sid, and session_id stays empty.
    if (const boost::json::value* id = member(*claims, name)) {
      if (id->is_string()) session.session_id = std::string(id->get_string());
      break;
    }
  }
  // Each flag scans every role path on its own. "admin" appears in both lists, so it sets both
  // flags.
  session.admin_enabled = has_role_claim(*claims, kAdminRoles);
  session.developer_menu_enabled = has_role_claim(*claims, kDeveloperMenuRoles);
  session.access_token = std::move(*trimmed);
  return session;
}

bool has_role_claim(const boost::json::value& claims, std::span<const std::string_view> wanted) {
  for (const std::string_view path : kRolePaths) {
    boost::system::error_code ec;
    // With an error_code, find_pointer reports a missing path through ec instead of throwing, so
    // an absent path is just skipped.
    const boost::json::value* found = claims.find_pointer(path, ec);
    if (found == nullptr) continue;
    if (found->is_string()) {
      if (is_wanted_role(found->get_string(), wanted)) return true;
    } else if (const boost::json::array* list = found->if_array()) {
      for (const boost::json::value& element : *list) {
        if (element.is_string() && is_wanted_role(element.get_string(), wanted)) return true;
      }
    }
  }
  return false;
}

}  // namespace tolv::desktop_auth
