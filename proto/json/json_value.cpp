/*
 * Builds a Boost.JSON tree from a document by walking it with JsonReader: read_tree recurses into
 * arrays and objects and turns each scalar the reader returns into a value allocated from the
 * caller's storage. Nesting goes through the reader's enter_level and leave_level, so any depth
 * limit is the reader's. decode_json_value reads exactly one tree and then requires reader.finish
 * to succeed, so trailing content makes the whole call fail and the tree is dropped.
 */
#include "proto/json/json_value.hpp"

#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "proto/json/json_reader.hpp"

namespace tolv::proto_json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";

std::expected<boost::json::value, JsonError> read_tree(JsonReader& reader, const boost::json::storage_ptr& sp) {
  const auto c = reader.peek_after_whitespace();
  // End of input where a value must start is reported at the input's end offset, not at the
  // current position.
  if (!c) return std::unexpected(reader.syntax_error_at(kEofValue, reader.input().size()));
  if (*c == '[') {
    if (auto s = reader.enter_level(); !s) return std::unexpected(std::move(s.error()));
    reader.step();
    boost::json::array array(sp);
    bool first = true;
    while (true) {
      // next_element consumes the comma or closing bracket; first tells it no comma is expected
      // before the first element, and false means the array has ended.
      auto more = reader.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto element = read_tree(reader, sp);
      if (!element) return element;
      array.push_back(std::move(*element));
    }
    reader.leave_level();
    return boost::json::value(std::move(array));
  }
  if (*c == '{') {
    if (auto s = reader.enter_level(); !s) return std::unexpected(std::move(s.error()));
    reader.step();
    boost::json::object object(sp);
    bool first = true;
    while (true) {
      auto key = reader.next_json_member(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // The key is copied into an owned string before the reader moves on to the colon and the
      // member's value.
      std::string name(**key);
      if (auto s = reader.read_colon(); !s) return std::unexpected(std::move(s.error()));
      auto member = read_tree(reader, sp);
      if (!member) return member;
      // insert_or_assign makes a repeated name keep its later value, e.g. {"a":1,"a":2} yields a =
      // 2 in one member.
      object.insert_or_assign(name, std::move(*member));
    }
    reader.leave_level();
    return boost::json::value(std::move(object));
  }
  auto scalar = reader.read_any();
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  switch (scalar->kind) {
    case JsonScalar::Kind::null: return boost::json::value(nullptr, sp);
    case JsonScalar::Kind::boolean: return boost::json::value(scalar->boolean, sp);
    case JsonScalar::Kind::unsigned_integer:
      // Unsigned values up to the int64 maximum are stored as int64; e.g. 9223372036854775808
      // exceeds it by one and stays uint64.
      if (scalar->unsigned_integer <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return boost::json::value(static_cast<std::int64_t>(scalar->unsigned_integer), sp);
      }
      return boost::json::value(scalar->unsigned_integer, sp);
    case JsonScalar::Kind::signed_integer: return boost::json::value(scalar->signed_integer, sp);
    case JsonScalar::Kind::floating: return boost::json::value(scalar->floating, sp);
    case JsonScalar::Kind::string: return boost::json::value(boost::json::string(scalar->text, sp));
    // Any other scalar kind becomes a null value in the same storage.
    default: return boost::json::value(sp);
  }
}

}  // namespace

std::expected<boost::json::value, JsonError> decode_json_value(std::string_view document,
                                                             boost::json::storage_ptr storage) {
  JsonReader reader(document);
  auto value = read_tree(reader, storage);
  if (!value) return value;
  if (auto s = reader.finish(); !s) return std::unexpected(std::move(s.error()));
  return value;
}

}  // namespace tolv::proto_json
