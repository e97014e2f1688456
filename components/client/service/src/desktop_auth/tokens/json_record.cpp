/*
 * Decodes one JSON document as a fixed record: either an object keyed by member name, or an array
 * of values in member order. decode_record peeks at the first byte, enters one nesting level and
 * hands the reader to a RecordDecoder. The decoder matches keys or positions to the Member list
 * and calls the caller's MemberReader for each value it accepts. The document must end after the
 * record. Errors stay JsonError internally and become display text only at the end. Type errors
 * name only the kind of value found.
 */
#include "desktop_auth/tokens/json_record.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tolv::desktop_auth::json_record {

namespace {

using proto_json::JsonError;
using proto_json::JsonReader;
using proto_json::Status;

// What stands at the reader, by its first byte only: the value itself may be a secret.
std::string_view kind_at(char c) {
  // Any byte not listed is reported as a number, whether it is a digit, a '-' or a stray byte.
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "map";
    case '[':
      return "sequence";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::expected<char, JsonError> peek_value(JsonReader& reader) {
  const auto c = reader.peek_after_whitespace();
  // Input that ends before a value gives an EOF error placed at the end of the input.
  if (!c) return std::unexpected(reader.syntax_error_at("EOF while parsing a value", reader.input().size()));
  return *c;
}

JsonError invalid_type(JsonReader& reader, char found, std::string_view expected) {
  return reader.error_here(fmt::format("invalid type: {}, expected {}", kind_at(found), expected));
}

// Steps over a null when nulls count as absent; true when it did.
std::expected<bool, JsonError> skipped_null(JsonReader& reader, bool null_is_absent) {
  if (!null_is_absent) return false;
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != 'n') return false;
  // A value starting with 'n' must be exactly null; anything else there is an error, not a skip.
  if (auto s = reader.read_literal("null"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

class RecordDecoder {
 public:
  // seen_ and present_ hold one flag per member. seen_ marks a key met in the object. present_
  // marks a value actually read, which a null skipped under null_is_absent is not.
  RecordDecoder(JsonReader& reader, std::span<const Member> members, MemberReader& values, bool null_is_absent)
      : reader_(reader),
        members_(members),
        values_(values),
        null_is_absent_(null_is_absent),
        seen_(members.size(), false),
        present_(members.size(), false) {}

  Status object_form() {
    // Steps past the '{' that decode_record already peeked.
    reader_.step();
    bool first = true;
    while (true) {
      auto key = reader_.next_json_member(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // Taken before the colon, so a duplicate error points just past the repeated key.
      const std::size_t key_end = reader_.offset();
      std::size_t index = 0;
      while (index < members_.size() && members_[index].name != **key) ++index;
      if (auto s = reader_.read_colon(); !s) return s;
      if (index == members_.size()) {
        // An unknown key has its whole value skipped, whatever its type.
        if (auto s = reader_.skip_json_value(); !s) return s;
        continue;
      }
      // A key met twice is refused even when its first value was a null counted as absent.
      if (seen_[index]) {
        return std::unexpected(
            reader_.error_at_offset(fmt::format("duplicate field `{}`", members_[index].name), key_end));
      }
      seen_[index] = true;
      if (auto s = member_value(index); !s) return s;
    }
    // Checked only after the closing brace and in member order, so the error names the first
    // required member that lacks a value.
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].required && !present_[i]) {
        return std::unexpected(reader_.error_here(fmt::format("missing field `{}`", members_[i].name)));
      }
    }
    return {};
  }

  Status array_form() {
    reader_.step();
    bool first = true;
    std::size_t index = 0;
    // Elements map to members by position. A required member given as null under null_is_absent
    // fails right at its element.
    for (; index < members_.size(); ++index) {
      auto more = reader_.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto s = member_value(index); !s) return s;
      if (members_[index].required && !present_[index]) {
        return std::unexpected(reader_.error_here(fmt::format("missing field `{}`", members_[index].name)));
      }
    }
    // Every member got a value, so the array must end here.
    if (index == members_.size()) {
      auto more = reader_.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    } else if (std::none_of(members_.begin() + static_cast<std::ptrdiff_t>(index), members_.end(),
                            [](const Member& m) { return m.required; })) {
      return {};
    }
    // Reached by an element past the last member, or by an array that stops before a required
    // member. Two elements for three members whose third is required give "invalid length 2,
    // expected 3 elements".
    return std::unexpected(
        reader_.error_here(fmt::format("invalid length {}, expected {} elements", index, members_.size())));
  }

 private:
  Status member_value(std::size_t index) {
    auto skipped = skipped_null(reader_, null_is_absent_);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    if (*skipped) return {};
    // Marked before the read, so a member counts as present once its value read begins.
    present_[index] = true;
    return values_.read(index, reader_);
  }

  JsonReader& reader_;
  std::span<const Member> members_;
  MemberReader& values_;
  bool null_is_absent_;
  std::vector<bool> seen_;
  std::vector<bool> present_;
};

}  // namespace

std::expected<void, std::string> decode_record(std::string_view document, std::span<const Member> members,
                                               MemberReader& values, bool null_is_absent) {
  JsonReader reader(document);
  const auto read = [&]() -> Status {
    auto c = peek_value(reader);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c != '{' && *c != '[') return std::unexpected(invalid_type(reader, *c, "a record"));
    // The record's own brackets count as one nesting level. It is left again before finish checks
    // that nothing follows.
    if (auto s = reader.enter_level(); !s) return s;
    RecordDecoder decoder(reader, members, values, null_is_absent);
    if (auto s = *c == '{' ? decoder.object_form() : decoder.array_form(); !s) return s;
    reader.leave_level();
    return reader.finish();
  };
  // Only here does the JsonError become its display text with position.
  if (auto s = read(); !s) return std::unexpected(s.error().display());
  return {};
}

Status read_text(JsonReader& reader, std::string& out) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  // Checked first, so a non-text value gets an "invalid type" error naming its kind rather than a
  // string-reader error.
  if (*c != '"') return std::unexpected(invalid_type(reader, *c, "a string"));
  auto text = reader.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  out.assign(*text);
  return {};
}

Status read_unsigned(JsonReader& reader, std::uint64_t& out) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  // '-' is let through, so a negative number is read and then refused as a value, not as a wrong
  // type.
  if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(invalid_type(reader, *c, "u64"));
  auto number = reader.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  // Any number the reader did not return as an unsigned integer is refused here.
  if (number->kind != proto_json::JsonScalar::Kind::unsigned_integer) {
    return std::unexpected(reader.error_here("invalid value: expected a non-negative integer"));
  }
  out = number->unsigned_integer;
  return {};
}

}  // namespace tolv::desktop_auth::json_record
