#pragma once
// UTF-8 checks, decoding and encoding. "Well-formed" is strict everywhere here:
// overlong forms, surrogates (U+D800..U+DFFF), values past U+10FFFF and truncated
// sequences are not UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::util {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One decoded code point; `length` is 0 when the bytes do not start a well-formed
// sequence (then `code_point` is 0).
struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The well-formed sequence that starts at `text[at]` (`at` < size).
[[nodiscard]] Utf8Sequence decode_utf8_at(std::string_view text, std::size_t at);

// Whether the bytes from `text[at]` (`at` < size) to the end are the start of a
// well-formed sequence that the end of `text` cuts off, so more input could complete it.
[[nodiscard]] bool is_truncated_utf8_at(std::string_view text, std::size_t at);

// Fast on long ASCII runs: the codec checks every string field with it.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The code points of `text`, or nullopt when it is not valid UTF-8.
[[nodiscard]] std::optional<std::u32string> decode_utf8(std::string_view text);

// `bytes` as valid UTF-8: each byte that does not start a well-formed sequence becomes
// one U+FFFD, so a truncated three-byte sequence gives two of them.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tolv::util
