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
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Sequence s = decode_utf8_at(text, start);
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
