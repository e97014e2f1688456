#include "state/text_trim.hpp"

#include <cstdint>

namespace tolv::state {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at `text[0]` and its length; {0, 0} when the bytes
// there are not a complete, well-formed sequence.
std::pair<char32_t, std::size_t> decode_front(std::string_view text) {
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t c = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    c = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    c = b0 & 0x0f;
  } else {
    return {0, 0};  // four-byte code points hold no white space
  }
  if (text.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xc0) != 0x80) return {0, 0};
    c = (c << 6) | (b & 0x3f);
  }
  return {c, len};
}

// Length of a white-space code point ending at the back of `text`, or 0.
std::size_t white_space_at_back(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const auto [c, used] = decode_front(text.substr(text.size() - len));
    if (used == len) return is_white_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [c, len] = decode_front(text);
    if (len == 0 || !is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    const std::size_t len = white_space_at_back(text);
    if (len == 0) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace tolv::state
