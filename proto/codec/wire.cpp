#include "proto/codec/wire.hpp"

namespace tolv::proto_codec::detail {

const std::uint8_t* read_varint_slow(const std::uint8_t* p, const std::uint8_t* end,
                                     std::uint64_t* out) {
  std::uint64_t value = 0;
  const std::size_t available = static_cast<std::size_t>(end - p);
  const std::size_t limit = available < 10 ? available : 10;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t byte = p[i];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      if (i == 9 && byte > 1) return nullptr;  // beyond 64 bits
      *out = value;
      return p + i + 1;
    }
  }
  return nullptr;
}

bool is_valid_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (n - i < 2 || !cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (n - i < 3 || !cont(1) || !cont(2)) return false;
      const std::uint8_t c1 = s[i + 1];
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (n - i < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      const std::uint8_t c1 = s[i + 1];
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace tolv::proto_codec::detail
