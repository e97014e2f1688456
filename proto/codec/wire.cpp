/*
 * Decodes a varint byte by byte when read_varint's one-byte fast path does not apply.
 */
#include "proto/codec/wire.hpp"

namespace tolv::proto_codec::detail {

const std::uint8_t* read_varint_slow(const std::uint8_t* p, const std::uint8_t* end,
                                     std::uint64_t* out) {
  std::uint64_t value = 0;
  const std::size_t available = static_cast<std::size_t>(end - p);
  // At most ten bytes are read, and never past `end`.
  const std::size_t limit = available < 10 ? available : 10;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t byte = p[i];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // The tenth byte holds only bit 63, so any value above 1 overflows.
      if (i == 9 && byte > 1) return nullptr;  // beyond 64 bits
      *out = value;
      return p + i + 1;
    }
  }
  return nullptr;
}

}  // namespace tolv::proto_codec::detail
