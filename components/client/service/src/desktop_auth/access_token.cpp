/*
 * Reads the "sub" claim from a dot-separated token without checking it. The segment between the
 * first two dots is base64url-decoded, parsed as JSON, and accepted only as an object whose "sub"
 * is a string with at least one character that is not white space. Every failure along the way
 * gives nullopt.
 */
#include "desktop_auth/access_token.hpp"

#include <array>
#include <cstdint>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace tolv::desktop_auth {

namespace {

// Base64url without padding (a trailing '=' is tolerated).
std::optional<std::string> decode_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A length of 1 mod 4 leaves 6 bits, less than a byte, which no encoding produces; for example 2
  // characters hold 12 bits (one byte) and 3 hold 18 bits (two bytes).
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0' + 52);
    } else if (c == '-' || c == '+') {
      v = 62;
    } else if (c == '_' || c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Each character adds 6 bits; once 8 or more are pending, the top 8 of them become a byte.
    // Older bits shifted off the top of the 32-bit value are already written out, and fewer than 8
    // bits left at the end are dropped.
    bits = (bits << 6) | v;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

bool has_visible_character(std::string_view text) {
  for (const char c : text) {
    // These are the six characters that isspace treats as white space in the C locale.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> access_token_subject(std::string_view access_token) {
  const auto first = access_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  // The token needs at least two dots; anything after the second one is ignored.
  const auto second = access_token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto payload = decode_base64url(access_token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value claims = boost::json::parse(*payload, ec);
  if (ec || !claims.is_object()) return std::nullopt;
  const boost::json::value* sub = claims.as_object().if_contains("sub");
  if (sub == nullptr || !sub->is_string()) return std::nullopt;
  const std::string_view subject = sub->as_string();
  // Only an all-blank subject is refused; a subject with surrounding spaces is returned unchanged.
  if (!has_visible_character(subject)) return std::nullopt;
  return std::string(subject);
}

}  // namespace tolv::desktop_auth
