#pragma once
// Wire-level helpers shared by the decoder and the encoder (internal to the codec).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolv::proto_codec::detail {

// Reads a varint of at most ten bytes whose tenth byte is 0 or 1. Returns the position
// after it, or nullptr when the input ends first or the varint is malformed.
const std::uint8_t* read_varint_slow(const std::uint8_t* p, const std::uint8_t* end,
                                     std::uint64_t* out);

inline const std::uint8_t* read_varint(const std::uint8_t* p, const std::uint8_t* end,
                                       std::uint64_t* out) {
  if (p < end && *p < 0x80) [[likely]] {
    *out = *p;
    return p + 1;
  }
  return read_varint_slow(p, end, out);
}

inline std::size_t varint_size(std::uint64_t v) {
  // 1 + floor(bit_width / 7), with 0 taking one byte.
  const int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

inline std::uint8_t* write_varint(std::uint64_t v, std::uint8_t* out) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

inline std::uint8_t* write_fixed32(std::uint32_t v, std::uint8_t* out) {
  std::memcpy(out, &v, 4);  // little-endian host
  return out + 4;
}

inline std::uint8_t* write_fixed64(std::uint64_t v, std::uint8_t* out) {
  std::memcpy(out, &v, 8);
  return out + 8;
}

inline std::uint32_t load_fixed32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint64_t load_fixed64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint32_t zigzag32(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
inline std::uint64_t zigzag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int32_t unzigzag32(std::uint32_t v) {
  return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}
inline std::int64_t unzigzag64(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fixed-width values are copied as-is");

}  // namespace tolv::proto_codec::detail
