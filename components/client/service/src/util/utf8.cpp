/*
 * Checks, decodes and encodes UTF-8 under the strict rules of the header. Every reading path goes
 * through well_formed_length: sequence_length gives the lead byte's length, the second byte must
 * fall in that lead's range, and later bytes must be plain continuation bytes. decode_utf8_at adds
 * the code point, and the whole-string functions walk forward by the lengths it returns.
 * is_truncated_utf8_at asks the same questions of a sequence that the end cuts off, and
 * append_utf8 goes the other way.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tolv::util {
namespace {

// How many bytes the sequence a byte starts has; 0 for a byte no sequence starts with.
constexpr std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // continuation bytes, and C0/C1 which only begin overlong forms
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// Whether `b` may follow `lead` as the second byte. The narrower ranges after E0, ED,
// F0 and F4 are what keeps out overlong forms, surrogates and values past U+10FFFF.
constexpr bool second_byte_fits(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return (b & 0xC0) == 0x80;
  }
}

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How many bytes the well-formed sequence at `p` has (`available` > 0 bytes there);
// 0 when none starts there.
inline std::size_t well_formed_length(const unsigned char* p, std::size_t available) {
  const std::size_t length = sequence_length(p[0]);
  // Length 1 is ASCII and 0 is a byte no sequence starts with; neither has further bytes to check.
  if (length <= 1) return length;
  // The byte count is checked before p[1] is read, so a sequence cut off by the end gives 0
  // without reading past it.
  if (available < length || !second_byte_fits(p[0], p[1])) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!is_continuation(p[k])) return 0;
  }
  return length;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Utf8Sequence decode_utf8_at(std::string_view text, std::size_t at) {
  const unsigned char* p = bytes_of(text) + at;
  const std::size_t length = well_formed_length(p, text.size() - at);
  if (length <= 1) return {length == 1 ? p[0] : char32_t{0}, length};
  // 0x7F >> length keeps the lead's payload bits: 0x1F, 0x0F or 0x07. For "\xC3\xA9", 0xC3 & 0x1F
  // is 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
  char32_t cp = p[0] & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, length};
}

bool is_truncated_utf8_at(std::string_view text, std::size_t at) {
  const unsigned char* p = bytes_of(text) + at;
  const std::size_t length = sequence_length(p[0]);
  const std::size_t available = text.size() - at;
  // Only the lead of a multi-byte sequence, with fewer bytes left than it needs, can be truncated.
  if (length < 2 || available >= length) return false;
  // With just the lead left, any such lead counts, since a fitting second byte could still come;
  // otherwise the bytes so far must already fit.
  if (available > 1 && !second_byte_fits(p[0], p[1])) return false;
  for (std::size_t k = 2; k < available; ++k) {
    if (!is_continuation(p[k])) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  const unsigned char* s = bytes_of(text);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // No high bit in any of eight bytes means eight ASCII bytes, skipped at once; memcpy reads
      // them at any alignment.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = well_formed_length(s + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence s = decode_utf8_at(text, i);
    if (s.length == 0) return std::nullopt;
    out.push_back(s.code_point);
    i += s.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = decode_utf8_at(bytes, i).length;
    // An ill-formed byte advances the position by only one, so the next byte is judged on its own:
    // "\xE2\x82\xC3\xA9" gives two replacements, then the two-byte sequence.
    if (length == 0) {
      out.append(kReplacementUtf8);
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Each range picks the shortest form: 0xFFFD gives 0xEF, 0xBF, 0xBD.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tolv::util
