#pragma once
// The protobuf JSON mapping for generated messages, driven by their descriptors: one
// reader and one writer for every message, plus hooks for messages that deviate.
//
// Reading: members match a field's lowerCamelCase JSON name or its snake_case proto name
// exactly; members without a field are skipped at any depth; a field (or oneof group) set
// twice fails with "duplicate field `<jsonName>`", where a null for a field with presence
// does not count; unset fields keep their defaults. Writing: compact, lowerCamelCase names
// in field order, fields without presence left out at their default. 64-bit integers are
// decimal strings, enumerations their value names, timestamps RFC 3339 with "+00:00",
// bytes padded base64. google.protobuf.Struct and Value are written only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/json/json_error.hpp"
#include "proto/json/json_reader.hpp"
#include "proto/json/json_writer.hpp"
#include "proto/json/value_text.hpp"

namespace tolv::proto_json {

class HookTable;

// Replaces the kind rule of one field.
struct FieldHooks {
  // Reads the member's value, the reader standing after the colon. Returns whether the
  // member set the field (false: it stays absent and the member does not count as given).
  std::expected<bool, JsonError> (*read)(JsonReader&, google::protobuf::Message&,
                                         const google::protobuf::FieldDescriptor&) = nullptr;
  // Writes the member (JsonWriter::member and its value) or nothing at all.
  Status (*write)(const google::protobuf::Message&, const google::protobuf::FieldDescriptor&,
                  JsonWriter&) = nullptr;
};

// Replaces the object reader or writer of one message.
struct MessageHooks {
  // Reads the members of one object, the reader standing after "{", through "}".
  Status (*read_members)(JsonReader&, google::protobuf::Message&, const HookTable&) = nullptr;
  // Writes the message as one JSON value.
  Status (*write)(const google::protobuf::Message&, JsonWriter&, const HookTable&) = nullptr;
};

class HookTable {
 public:
  HookTable& on_field(const google::protobuf::FieldDescriptor* field, FieldHooks hooks);
  HookTable& on_message(const google::protobuf::Descriptor* message, MessageHooks hooks);

  [[nodiscard]] const FieldHooks* field(const google::protobuf::FieldDescriptor* field) const;
  [[nodiscard]] const MessageHooks* message(const google::protobuf::Descriptor* message) const;

 private:
  std::unordered_map<const google::protobuf::FieldDescriptor*, FieldHooks> fields_;
  std::unordered_map<const google::protobuf::Descriptor*, MessageHooks> messages_;
};

// The service's hooks, for every message with a deviating JSON form (mapping_hooks.cpp).
[[nodiscard]] const HookTable& default_hooks();

// ---- Decoding -------------------------------------------------------------------------

// Decodes one whole document: the message's JSON object followed only by whitespace.
// On failure `out` is left cleared: there is no partial message.
Status decode_message(std::string_view document, google::protobuf::Message& out,
                      const HookTable& hooks = default_hooks());

template <class M>
[[nodiscard]] std::expected<M, JsonError> decode(std::string_view document,
                                                 const HookTable& hooks = default_hooks()) {
  M message;
  if (auto s = decode_message(document, message, hooks); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return message;
}

// A message value: a JSON object read as one nesting level; anything else fails with
// "invalid type: {}, expected struct <package>.<Message>".
Status read_message_value(JsonReader& reader, google::protobuf::Message& message,
                          const HookTable& hooks);
// The members of one object, the reader standing after "{", through "}".
Status read_message_members(JsonReader& reader, google::protobuf::Message& message,
                            const HookTable& hooks);

// Value readers of the kinds (the reader stands before the value).
std::expected<bool, JsonError> read_json_bool(JsonReader& reader);
std::expected<std::string_view, JsonError> read_json_text(JsonReader& reader);
// Number-or-string rule: a fitting JSON number or a string read by the kind's text rule;
// any other value fails with "data did not match any variant of untagged enum Content".
std::expected<std::uint32_t, JsonError> read_number_or_text_u32(JsonReader& reader);
std::expected<std::uint64_t, JsonError> read_number_or_text_u64(JsonReader& reader);
std::expected<std::int64_t, JsonError> read_number_or_text_i64(JsonReader& reader);
std::expected<double, JsonError> read_number_or_text_f64(JsonReader& reader);
// An enumeration value by exact value name or by number.
std::expected<int, JsonError> read_json_enum(JsonReader& reader,
                                             const google::protobuf::EnumDescriptor& type);
std::expected<TimestampValue, JsonError> read_json_timestamp(JsonReader& reader);

// ---- Encoding -------------------------------------------------------------------------

// Appends the message as one compact JSON object. On failure nothing is appended.
Status encode_message(const google::protobuf::Message& message, std::string& out,
                      const HookTable& hooks = default_hooks());
[[nodiscard]] std::expected<std::string, JsonError> encode_message(
    const google::protobuf::Message& message, const HookTable& hooks = default_hooks());

// Writes the message as one JSON value into an enclosing writer.
Status write_message(const google::protobuf::Message& message, JsonWriter& writer,
                     const HookTable& hooks);
// Writes one field's member by the kind rules (nothing when it is left out).
Status write_field_member(const google::protobuf::Message& message,
                          const google::protobuf::FieldDescriptor& field, JsonWriter& writer,
                          const HookTable& hooks);

// ---- Texts ------------------------------------------------------------------------------

// "struct tolv.api.v1.RouteCandidate": a message's name in "invalid type" failures.
[[nodiscard]] std::string message_type_name(const google::protobuf::Descriptor& type);
// "one of: [\"A\", \"B\"]": an enumeration's expectation in invalid value and type failures.
[[nodiscard]] std::string enum_expectation(const google::protobuf::EnumDescriptor& type);
// "Invalid variant <number>": an enumeration number without a name on output.
[[nodiscard]] JsonError invalid_variant(int number);

}  // namespace tolv::proto_json
