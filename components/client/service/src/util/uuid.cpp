/*
 * Builds a version-4 UUID from 16 kernel random bytes, retrying until all are filled, then sets
 * the version and variant bits and writes hyphenated hex.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "util/hex.hpp"

namespace tolv::util {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t filled = 0;
  while (filled < b.size()) {
    const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  // Version 4 goes in byte 6's high nibble, and variant bits 10 in byte 8's top bits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    append_hex_byte(text, b[i]);
  }
  return text;
}

}  // namespace tolv::util
