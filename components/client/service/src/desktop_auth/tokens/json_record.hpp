#pragma once

// The strict reading of the small JSON records of the sign-in (the
// configuration file, the token endpoint's answers): one object whose members
// come in any order, unknown ones skipped, a repeated one refused; or an array
// of the members' values in their order. Nothing may follow the value. Error
// texts never quote a value, since values may be credentials.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "proto/json/json_error.hpp"
#include "proto/json/json_reader.hpp"

namespace tolv::desktop_auth::json_record {

struct Member {
  std::string_view name;
  bool required = false;
};

// Reads one member's value into the caller's record; `index` is into the
// member list given to decode_record.
class MemberReader {
 public:
  virtual ~MemberReader() = default;
  virtual proto_json::Status read(std::size_t index, proto_json::JsonReader& reader) = 0;
};

// The whole document as one record; the error is the reader's text with its
// position. A required member that the object lacks fails with "missing field
// `<name>`", an array that is too short with "invalid length <n>, expected
// <m> elements". `null_is_absent`: a member given as null counts as not given
// (and so does not satisfy "required").
std::expected<void, std::string> decode_record(std::string_view document, std::span<const Member> members,
                                               MemberReader& values, bool null_is_absent);

// `document` as a Record: `read_member(record, index, reader)` reads member `index`.
template <class Record, class ReadMember>
std::expected<Record, std::string> decode_as(std::string_view document, std::span<const Member> members,
                                             bool null_is_absent, ReadMember read_member) {
  struct Values final : MemberReader {
    explicit Values(ReadMember& r) : read_member(r) {}
    proto_json::Status read(std::size_t index, proto_json::JsonReader& reader) override {
      return read_member(record, index, reader);
    }
    ReadMember& read_member;
    Record record{};
  } values(read_member);
  auto read = decode_record(document, members, values, null_is_absent);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(values.record);
}

// Value readers (the reader stands before the value).
proto_json::Status read_text(proto_json::JsonReader& reader, std::string& out);
// A non-negative integer that fits 64 bits.
proto_json::Status read_unsigned(proto_json::JsonReader& reader, std::uint64_t& out);

}  // namespace tolv::desktop_auth::json_record
