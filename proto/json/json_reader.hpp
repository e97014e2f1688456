#pragma once
// Strict JSON reader of the protobuf JSON mapping: one per decode, over a whole document
// in memory. It checks RFC 8259 syntax itself so that every failure carries the mapping's
// exact text and position; Boost.JSON's parser reports neither in that form.
//
// Position rule: a syntax failure is placed at the offending byte (the column counts the
// bytes of its line up to and including that byte; at the end of the input, up to the last
// byte). A mapping failure (wrong type, bad value, duplicate) is placed where the reader
// stands, i.e. after the bytes consumed so far.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json/json_error.hpp"

namespace tolv::proto_json {

using Status = std::expected<void, JsonError>;

// One JSON value as the mapping's value readers see it. Arrays and objects are only
// classified (their content is read and dropped).
struct JsonScalar {
  enum class Kind : std::uint8_t {
    null, boolean, unsigned_integer, signed_integer, floating, string, array, object
  };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;  // non-negative integer that fits 64 bits
  std::int64_t signed_integer = 0;     // negative integer that fits 64 bits
  double floating = 0.0;               // any other number
  std::string_view text;               // string content, escapes resolved
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map": what was found, for "invalid type" and "invalid value" failures.
[[nodiscard]] std::string describe_unexpected(const JsonScalar& value);

class JsonReader {
 public:
  static constexpr std::uint8_t kNestingBudget = 128;

  explicit JsonReader(std::string_view input) noexcept : input_(input) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::string_view input() const { return input_; }

  // Skips space, tab, line feed and carriage return; returns the next byte, if any.
  std::optional<char> peek_after_whitespace();

  // Failures. `syntax_error_at` places the failure at byte `index` (the input's length for
  // the end of the input); `error_here` at the reader's current position.
  [[nodiscard]] JsonError syntax_error_at(std::string_view message, std::size_t index) const;
  [[nodiscard]] JsonError error_here(std::string message) const;
  [[nodiscard]] JsonError error_at_offset(std::string message, std::size_t offset) const;

  // Nesting budget: takes one unit for an array or object about to be read (the reader
  // stands on its bracket) and fails with "recursion limit exceeded" when none is left.
  Status enter_level();
  void leave_level() { ++budget_; }

  // Value pieces; each expects the reader on the value's first byte (after whitespace).
  // The view returned by read_string stays valid until the next string is read.
  std::expected<std::string_view, JsonError> read_string();
  Status read_literal(std::string_view literal);  // "true", "false" or "null"
  std::expected<JsonScalar, JsonError> read_number();

  // Reads one whole value of any kind. Arrays and objects count against the nesting
  // budget and their content is dropped.
  std::expected<JsonScalar, JsonError> read_any();

  // Skips one whole value of any kind and depth; it takes nothing from the nesting budget
  // (used for members that have no field).
  Status skip_json_value();

  // Object member loop, the reader having stepped over "{": returns the next key (escapes
  // resolved), or nothing after stepping over the closing brace. `first` tracks whether a
  // member was read yet. `read_colon` then steps over the ":".
  std::expected<std::optional<std::string_view>, JsonError> next_json_member(bool& first);
  Status read_colon();

  // Array element loop, the reader having stepped over "[": true when an element follows
  // (the reader stands on it), false after stepping over the closing bracket.
  std::expected<bool, JsonError> next_element(bool& first);

  // Reads whatever stands here and returns the "invalid type: {}, expected {}" failure for
  // it, or the syntax failure met while reading it. A bracket is not stepped over.
  [[nodiscard]] JsonError invalid_type_here(std::string_view expected);

  // The document's value has been read: only whitespace may follow.
  Status finish();

  void step() { ++pos_; }

 private:
  Status read_string_into(bool keep);
  Status read_hex4(std::uint16_t& value);
  Status consume_container(char open);

  std::string_view input_;
  std::size_t pos_ = 0;
  std::uint8_t budget_ = kNestingBudget;
  std::string scratch_;   // string content with escapes resolved
  std::string brackets_;  // open brackets of a skipped value
  std::size_t segment_begin_ = 0;
  std::size_t segment_end_ = 0;
  bool escaped_ = false;
};

}  // namespace tolv::proto_json
