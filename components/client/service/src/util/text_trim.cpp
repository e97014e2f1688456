/*
 * Classifies characters for trimming and text scans, and trims white space at both ends of UTF-8
 * or ASCII text. trim_white_space decodes with decode_utf8_at forward from the front and backward
 * from the back. It stops at the first sequence that decode_utf8_at gives length 0 or that is not
 * white space.
 */
#include "util/text_trim.hpp"

#include "util/utf8.hpp"

namespace tolv::util {
namespace {

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // U+0080 to U+00BF holds the C1 controls and Latin-1 punctuation. 0xD7 and 0xF7 are the
  // multiplication and division signs.
  if (c <= 0xBF || c == 0xD7 || c == 0xF7 || c == kReplacementCharacter) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
  if (c >= 0x2E00 && c <= 0x2E7F) return false;  // supplemental punctuation
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  // Subtracting 0xFEE0 maps full-width to ASCII: U+FF21 becomes 0x41 'A' and counts, while U+FF01
  // becomes '!' and does not.
  if (c >= 0xFF01 && c <= 0xFF5E) return is_letter_or_digit(c - 0xFEE0);  // full-width ASCII
  if (c >= 0xFF5F && c <= 0xFF65) return false;  // full-width brackets, half-width CJK punctuation
  return !is_white_space(c);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Sequence s = decode_utf8_at(text, begin);
    if (s.length == 0 || !is_white_space(s.code_point)) break;
    begin += s.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back up over at most three continuation bytes to where the last sequence would start.
    std::size_t start = end - 1;
    // start > begin keeps the walk out of bytes the front loop already kept as text.
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Sequence s = decode_utf8_at(text, start);
    // The sequence must end exactly at end. For "a" then U+3000 (bytes E3 80 80), end is 4, start
    // backs over both 80 bytes to the E3 at 1, and the three-byte decode ends at 4, so end becomes
    // 1.
    if (s.length == 0 || start + s.length != end || !is_white_space(s.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_white_space(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tolv::util
