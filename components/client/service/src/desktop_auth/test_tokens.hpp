/*
 * Builds a test access token by base64url-encoding the claims without padding and placing them
 * between a fixed header segment and a fixed signature segment, separated by dots.
 */
#pragma once
// Tests only: an unsigned access token carrying the given JSON claims.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolv::desktop_auth {

inline std::string token_with_claims(std::string_view claims) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  std::uint32_t bits = 0;
  int count = 0;
  for (const unsigned char c : claims) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      encoded.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  // Leftover bits are shifted to the top of one final character: a single claim byte leaves 2
  // bits, so it yields two characters with no '=' padding.
  if (count > 0) encoded.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".c2ln";
}

}  // namespace tolv::desktop_auth
