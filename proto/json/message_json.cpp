/*
 * Maps protobuf messages to and from JSON through reflection. Reading starts at decode_message,
 * which goes through read_message_value and read_message_members; each member is matched to a
 * field by JSON or proto name, checked against earlier members and oneof groups, then read by
 * read_field, read_list, read_map or read_plain_value, with numbers accepted either bare or as
 * strings. Writing starts at encode_message and write_message, which walks fields in declaration
 * order, omits absent or default ones and gives Timestamp, Struct, Value and ListValue their
 * special forms. A HookTable can replace the reading or writing of single fields or whole
 * messages. Failed decoding clears the message; failed encoding truncates the buffer to where it
 * began.
 */
#include "proto/json/message_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

namespace tolv::proto_json {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// Evaluates an expected-like expression once and returns its error from the enclosing function; a
// success value is discarded.
#define TOLV_TRY(expr)                                              \
  do {                                                              \
    if (auto tolv_try_ = (expr); !tolv_try_) {                      \
      return std::unexpected(std::move(tolv_try_.error()));         \
    }                                                               \
  } while (false)

// Error text used when a scalar is neither an acceptable number nor a string for a numeric field.
constexpr std::string_view kUntaggedMismatch =
    "data did not match any variant of untagged enum Content";
constexpr std::string_view kEofValue = "EOF while parsing a value";

// Well-known types are recognized by full name, so messages of these types built without their
// generated classes are matched as well.
bool is_timestamp(const Descriptor& d) { return d.full_name() == "google.protobuf.Timestamp"; }
bool is_struct(const Descriptor& d) { return d.full_name() == "google.protobuf.Struct"; }
bool is_value(const Descriptor& d) { return d.full_name() == "google.protobuf.Value"; }
bool is_list_value(const Descriptor& d) { return d.full_name() == "google.protobuf.ListValue"; }

// Which fields and oneof groups a member of the current object has set.
class SeenSet {
 public:
  // Up to 64 indices fit in the single bit word; a larger count switches to the vector once, here.
  // Every index passed later must be below count.
  explicit SeenSet(int count) {
    if (count > 64) large_.resize(static_cast<std::size_t>(count));
  }
  [[nodiscard]] bool test(int i) const {
    return large_.empty() ? (small_ >> i & 1U) != 0 : large_[static_cast<std::size_t>(i)];
  }
  void set(int i) {
    if (large_.empty()) {
      small_ |= std::uint64_t{1} << i;
    } else {
      large_[static_cast<std::size_t>(i)] = true;
    }
  }

 private:
  std::uint64_t small_ = 0;
  std::vector<bool> large_;
};

// Linear scan in declaration order; a key matches either the JSON name or the proto name, e.g.
// both "fooBar" and "foo_bar" find a field named foo_bar, and the first field that matches wins.
const FieldDescriptor* find_field(const Descriptor& type, std::string_view key) {
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor* f = type.field(i);
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

// Returns the next non-whitespace character without consuming it, or an EOF error positioned at
// the end of the input.
std::expected<char, JsonError> peek_value(JsonReader& reader) {
  const auto c = reader.peek_after_whitespace();
  if (!c) return std::unexpected(reader.syntax_error_at(kEofValue, reader.input().size()));
  return *c;
}

// Reads one value by the number-or-string rule.
template <class Accept, class Text>
auto read_number_or_text(JsonReader& reader, Accept accept, Text text)
    -> std::expected<typename decltype(text(std::string_view{}))::value_type, JsonError> {
  auto value = reader.read_any();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind == JsonScalar::Kind::string) {
    // A JSON string is parsed by text, and its error text is reported at the reader's current
    // position.
    auto parsed = text(value->text);
    if (!parsed) return std::unexpected(reader.error_here(std::string(parsed.error())));
    return *parsed;
  }
  if (auto accepted = accept(*value)) return *accepted;
  return std::unexpected(reader.error_here(std::string(kUntaggedMismatch)));
}

// Accepts a non-negative JSON integer not above max, or a string accepted by parse_unsigned_text
// under the same bound; negative integers and floats fail with the mismatch text.
std::expected<std::uint64_t, JsonError> read_unsigned(JsonReader& reader, std::uint64_t max) {
  return read_number_or_text(
      reader,
      [max](const JsonScalar& v) -> std::optional<std::uint64_t> {
        if (v.kind == JsonScalar::Kind::unsigned_integer && v.unsigned_integer <= max) {
          return v.unsigned_integer;
        }
        return std::nullopt;
      },
      [max](std::string_view t) { return parse_unsigned_text(t, max); });
}

std::expected<std::int64_t, JsonError> read_signed(JsonReader& reader, std::int64_t min,
                                                   std::int64_t max) {
  return read_number_or_text(
      reader,
      [min, max](const JsonScalar& v) -> std::optional<std::int64_t> {
        // Non-negative JSON integers arrive as unsigned_integer, so they are checked only against
        // max and negative ones only against min; e.g. with int32 bounds, 2147483648 fails and -5
        // passes.
        if (v.kind == JsonScalar::Kind::unsigned_integer &&
            v.unsigned_integer <= static_cast<std::uint64_t>(max)) {
          return static_cast<std::int64_t>(v.unsigned_integer);
        }
        if (v.kind == JsonScalar::Kind::signed_integer && v.signed_integer >= min) {
          return v.signed_integer;
        }
        return std::nullopt;
      },
      [min, max](std::string_view t) { return parse_signed_text(t, min, max); });
}

// Builds text like one of `A`, `B` from the enum's value names in declaration order, for
// unknown-name errors.
std::string enum_names_backquoted(const EnumDescriptor& type) {
  std::string out = "one of ";
  for (int i = 0; i < type.value_count(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", type.value(i)->name());
  }
  return out;
}

// Sets seconds and nanos by field name, so it works on any message laid out like Timestamp.
void set_timestamp(Message& target, const TimestampValue& value) {
  const Descriptor& d = *target.GetDescriptor();
  const Reflection& r = *target.GetReflection();
  r.SetInt64(&target, d.FindFieldByName("seconds"), value.seconds);
  r.SetInt32(&target, d.FindFieldByName("nanos"), value.nanos);
}

// Reads one value of `field`'s kind with no null tolerance and stores it: appended for
// a repeated field, set otherwise.
Status read_plain_value(JsonReader& reader, Message& message, const FieldDescriptor& field,
                        const HookTable& hooks) {
  const Reflection& r = *message.GetReflection();
  // Repeated fields append through the Add setters and singular ones overwrite through the Set
  // setters; the same value reader serves both.
  const bool add = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: {
      auto v = read_json_bool(reader);
      if (!v) return std::unexpected(std::move(v.error()));
      add ? r.AddBool(&message, &field, *v) : r.SetBool(&message, &field, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        // End of input is reported first, so it is not taken for a type mismatch.
        TOLV_TRY(peek_value(reader));
        if (reader.peek_after_whitespace() != '"') {
          return std::unexpected(reader.invalid_type_here("a base64 string"));
        }
        auto text = reader.read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        // A string that is not valid base64 is reported as an invalid value quoting the string
        // found.
        auto bytes = decode_base64(*text);
        if (!bytes) {
          JsonScalar found;
          found.kind = JsonScalar::Kind::string;
          found.text = *text;
          return std::unexpected(reader.error_here(fmt::format(
              "invalid value: {}, expected a base64 string", describe_unexpected(found))));
        }
        add ? r.AddString(&message, &field, std::move(*bytes))
            : r.SetString(&message, &field, std::move(*bytes));
        return {};
      }
      auto v = read_json_text(reader);
      if (!v) return std::unexpected(std::move(v.error()));
      add ? r.AddString(&message, &field, std::string(*v))
          : r.SetString(&message, &field, std::string(*v));
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = read_number_or_text_u32(reader);
      if (!v) return std::unexpected(std::move(v.error()));
      add ? r.AddUInt32(&message, &field, *v) : r.SetUInt32(&message, &field, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = read_number_or_text_u64(reader);
      if (!v) return std::unexpected(std::move(v.error()));
      add ? r.AddUInt64(&message, &field, *v) : r.SetUInt64(&message, &field, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      auto v = read_signed(reader, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max());
      if (!v) return std::unexpected(std::move(v.error()));
      // read_signed already bounded the value to the int32 range, so narrowing keeps it unchanged.
      const auto n = static_cast<std::int32_t>(*v);
      add ? r.AddInt32(&message, &field, n) : r.SetInt32(&message, &field, n);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = read_number_or_text_i64(reader);
      if (!v) return std::unexpected(std::move(v.error()));
      add ? r.AddInt64(&message, &field, *v) : r.SetInt64(&message, &field, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      auto v = read_number_or_text_f64(reader);
      if (!v) return std::unexpected(std::move(v.error()));
      add ? r.AddDouble(&message, &field, *v) : r.SetDouble(&message, &field, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // Floats are read by the double reader and then narrowed to float.
      auto v = read_number_or_text_f64(reader);
      if (!v) return std::unexpected(std::move(v.error()));
      const auto f = static_cast<float>(*v);
      add ? r.AddFloat(&message, &field, f) : r.SetFloat(&message, &field, f);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      auto v = read_json_enum(reader, *field.enum_type());
      if (!v) return std::unexpected(std::move(v.error()));
      add ? r.AddEnumValue(&message, &field, *v) : r.SetEnumValue(&message, &field, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // Timestamp members are read from a date string rather than from an object.
      if (is_timestamp(*field.message_type())) {
        auto v = read_json_timestamp(reader);
        if (!v) return std::unexpected(std::move(v.error()));
        set_timestamp(add ? *r.AddMessage(&message, &field) : *r.MutableMessage(&message, &field),
                      *v);
        return {};
      }
      // Other message values must be JSON objects, read into a new element or into the singular
      // submessage.
      Message& target = add ? *r.AddMessage(&message, &field) : *r.MutableMessage(&message, &field);
      return read_message_value(reader, target, hooks);
    }
  }
  // Reached only for a cpp_type outside the cases above, and then nothing is read.
  return {};
}

Status read_list(JsonReader& reader, Message& message, const FieldDescriptor& field,
                 const HookTable& hooks) {
  // A repeated field must hold a JSON array; null is rejected here, unlike a singular field with
  // presence.
  TOLV_TRY(peek_value(reader));
  if (reader.peek_after_whitespace() != '[') {
    return std::unexpected(reader.invalid_type_here("a sequence"));
  }
  TOLV_TRY(reader.enter_level());
  reader.step();
  bool first = true;
  while (true) {
    // Each element goes through read_plain_value, so null elements and nested arrays are rejected.
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    TOLV_TRY(read_plain_value(reader, message, field, hooks));
  }
  reader.leave_level();
  return {};
}

// Converts a map object's member name into the entry's key field: integer keys are parsed from the
// text within the key type's range, bool keys accept exactly "true" or "false", and any other key
// type fails.
Status set_map_key(JsonReader& reader, Message& entry, const FieldDescriptor& key_field,
                   std::string_view key) {
  const Reflection& r = *entry.GetReflection();
  auto fail = [&](std::string_view text) {
    return std::unexpected(reader.error_here(std::string(text)));
  };
  switch (key_field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      r.SetString(&entry, &key_field, std::string(key));
      return {};
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64: {
      const bool wide = key_field.cpp_type() == FieldDescriptor::CPPTYPE_UINT64;
      auto v = parse_unsigned_text(key, wide ? std::numeric_limits<std::uint64_t>::max()
                                             : std::numeric_limits<std::uint32_t>::max());
      if (!v) return fail(v.error());
      wide ? r.SetUInt64(&entry, &key_field, *v)
           : r.SetUInt32(&entry, &key_field, static_cast<std::uint32_t>(*v));
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64: {
      const bool wide = key_field.cpp_type() == FieldDescriptor::CPPTYPE_INT64;
      auto v = wide ? parse_signed_text(key, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max())
                    : parse_signed_text(key, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max());
      if (!v) return fail(v.error());
      wide ? r.SetInt64(&entry, &key_field, *v)
           : r.SetInt32(&entry, &key_field, static_cast<std::int32_t>(*v));
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (key == "true" || key == "false") {
        r.SetBool(&entry, &key_field, key == "true");
        return {};
      }
      // Any other text for a bool key, e.g. "1", falls through to the invalid-type error.
      [[fallthrough]];
    default: {
      JsonScalar found;
      found.kind = JsonScalar::Kind::string;
      found.text = key;
      return fail(fmt::format("invalid type: {}, expected a map key",
                              describe_unexpected(found)));
    }
  }
}

Status read_map(JsonReader& reader, Message& message, const FieldDescriptor& field,
                const HookTable& hooks) {
  TOLV_TRY(peek_value(reader));
  if (reader.peek_after_whitespace() != '{') {
    return std::unexpected(reader.invalid_type_here("a map"));
  }
  TOLV_TRY(reader.enter_level());
  reader.step();
  const Reflection& r = *message.GetReflection();
  // Map fields are repeated entry messages, each with one key field and one value field.
  const FieldDescriptor& key_field = *field.message_type()->map_key();
  const FieldDescriptor& value_field = *field.message_type()->map_value();
  // A key given again keeps its place and takes the later value.
  std::unordered_map<std::string, int> entry_of_key;
  bool first = true;
  while (true) {
    auto key = reader.next_json_member(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::string key_text(**key);
    TOLV_TRY(reader.read_colon());
    Message* entry = nullptr;
    // For a repeated key, e.g. {"a":1,"a":2}, the existing entry keeps its first position and its
    // value is cleared before the new value is read, so one entry holding 2 remains.
    if (auto it = entry_of_key.find(key_text); it != entry_of_key.end()) {
      entry = r.MutableRepeatedMessage(&message, &field, it->second);
      entry->GetReflection()->ClearField(entry, &value_field);
    } else {
      entry = r.AddMessage(&message, &field);
      TOLV_TRY(set_map_key(reader, *entry, key_field, key_text));
      // The entry's index is the last position after AddMessage, i.e. field size minus one.
      entry_of_key.emplace(std::move(key_text), r.FieldSize(message, &field) - 1);
    }
    // Map values go through read_plain_value, so a null map value is rejected.
    TOLV_TRY(read_plain_value(reader, *entry, value_field, hooks));
  }
  reader.leave_level();
  return {};
}

// Reads the member's value by its field's kind. `set` tells whether the member set the
// field (a null for a field with presence leaves it absent).
Status read_field(JsonReader& reader, Message& message, const FieldDescriptor& field,
                  bool& set, const HookTable& hooks) {
  // set stays true except when a null is read for a field with presence; maps and lists count as
  // set even when empty.
  set = true;
  if (field.is_map()) return read_map(reader, message, field, hooks);
  if (field.is_repeated()) return read_list(reader, message, field, hooks);
  if (field.has_presence()) {
    auto c = peek_value(reader);
    if (!c) return std::unexpected(std::move(c.error()));
    // 'n' is taken as the start of null and read_literal checks the whole word, so e.g. nul fails.
    if (*c == 'n') {
      set = false;
      return reader.read_literal("null");
    }
  }
  return read_plain_value(reader, message, field, hooks);
}

// ---- writing -------------------------------------------------------------------------

Status write_struct(const Message& value, JsonWriter& w);
Status write_list_value(const Message& value, JsonWriter& w);

// Writes google.protobuf.Value by its kind oneof; an unset oneof is written as null, the same as
// null_value.
Status write_value(const Message& value, JsonWriter& w) {
  const Descriptor& d = *value.GetDescriptor();
  const Reflection& r = *value.GetReflection();
  const FieldDescriptor* kind = r.GetOneofFieldDescriptor(value, d.FindOneofByName("kind"));
  if (kind == nullptr || kind->name() == "null_value") {
    w.null();
    return {};
  }
  if (kind->name() == "number_value") {
    const double n = r.GetDouble(value, kind);
    // NaN and infinities fail here instead of becoming null the way append_json_double would write
    // them.
    if (std::isnan(n)) {
      return std::unexpected(JsonError{"Cannot serialize NaN as google.protobuf.Value.number_value"});
    }
    if (std::isinf(n)) {
      return std::unexpected(
          JsonError{"Cannot serialize infinity as google.protobuf.Value.number_value"});
    }
    w.double_number(n);
    return {};
  }
  if (kind->name() == "string_value") {
    std::string scratch;
    w.string(r.GetStringReference(value, kind, &scratch));
    return {};
  }
  if (kind->name() == "bool_value") {
    w.boolean(r.GetBool(value, kind));
    return {};
  }
  if (kind->name() == "struct_value") return write_struct(r.GetMessage(value, kind), w);
  // Any other set kind is written as list_value.
  return write_list_value(r.GetMessage(value, kind), w);
}

Status write_struct(const Message& value, JsonWriter& w) {
  // The generated map is read in place: its reflection view copies every entry into a
  // list that then stays in the message beside the map.
  if (const auto* generated = dynamic_cast<const google::protobuf::Struct*>(&value)) {
    w.begin_object();
    for (const auto& [key, member] : generated->fields()) {
      w.member(key);
      TOLV_TRY(write_value(member, w));
    }
    w.end_object();
    return {};
  }
  // A Struct without the generated class is read through reflection of its fields map entries, in
  // their repeated order.
  const FieldDescriptor* fields = value.GetDescriptor()->FindFieldByName("fields");
  const Reflection& r = *value.GetReflection();
  w.begin_object();
  const int count = r.FieldSize(value, fields);
  for (int i = 0; i < count; ++i) {
    const Message& entry = r.GetRepeatedMessage(value, fields, i);
    const Descriptor& ed = *entry.GetDescriptor();
    std::string scratch;
    w.member(entry.GetReflection()->GetStringReference(entry, ed.map_key(), &scratch));
    TOLV_TRY(write_value(entry.GetReflection()->GetMessage(entry, ed.map_value()), w));
  }
  w.end_object();
  return {};
}

Status write_list_value(const Message& value, JsonWriter& w) {
  const FieldDescriptor* values = value.GetDescriptor()->FindFieldByName("values");
  const Reflection& r = *value.GetReflection();
  w.begin_array();
  const int count = r.FieldSize(value, values);
  for (int i = 0; i < count; ++i) {
    // element before each value supplies the comma between list items.
    w.element();
    TOLV_TRY(write_value(r.GetRepeatedMessage(value, values, i), w));
  }
  w.end_array();
  return {};
}

Status write_timestamp(const Message& ts, JsonWriter& w) {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  // The generated class is read directly; any other Timestamp-shaped message goes through
  // reflection by field name.
  if (const auto* generated = dynamic_cast<const google::protobuf::Timestamp*>(&ts)) {
    seconds = generated->seconds();
    nanos = generated->nanos();
  } else {
    const Descriptor& d = *ts.GetDescriptor();
    const Reflection& r = *ts.GetReflection();
    seconds = r.GetInt64(ts, d.FindFieldByName("seconds"));
    nanos = r.GetInt32(ts, d.FindFieldByName("nanos"));
  }
  // The date-time text needs no escapes: it goes straight into the buffer.
  std::string& out = w.buffer();
  // mark lets a failed conversion remove the opening quote and any partial text, leaving the
  // buffer as it was.
  const std::size_t mark = out.size();
  out.push_back('"');
  if (auto s = append_rfc3339(out, seconds, nanos); !s) {
    out.resize(mark);
    return std::unexpected(JsonError{std::string(s.error())});
  }
  out.push_back('"');
  return {};
}

// Returns a pointer to the name owned by the descriptor; a number with no named value fails with
// Invalid variant and the number.
std::expected<const std::string*, JsonError> enum_name(const EnumDescriptor& type, int number) {
  const auto* value = type.FindValueByNumber(number);
  if (value == nullptr) return std::unexpected(invalid_variant(number));
  return &value->name();
}

// Writes the value of a singular field (index < 0) or of one element of a repeated one.
template <class Int>
void append_integer(std::string& out, Int value, bool quoted) {
  // 24 bytes hold any 64-bit decimal; the longest, -9223372036854775808, is 20 characters.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  if (quoted) out.push_back('"');
  out.append(digits, end);
  if (quoted) out.push_back('"');
}

// Writes only the value, never the member name or comma; callers place those first.
Status write_value_of(const Message& m, const Reflection& r, const FieldDescriptor& f, int index,
                      JsonWriter& w, const HookTable& hooks) {
  const bool at = index >= 0;
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      w.boolean(at ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f));
      return {};
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& text = at ? r.GetRepeatedStringReference(m, &f, index, &scratch)
                                   : r.GetStringReference(m, &f, &scratch);
      // bytes fields are written as base64 text inside a JSON string.
      if (f.type() == FieldDescriptor::TYPE_BYTES) {
        std::string encoded;
        append_base64(encoded, text);
        w.string(encoded);
      } else {
        w.string(text);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32:
      append_integer(w.buffer(), at ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f), false);
      return {};
    case FieldDescriptor::CPPTYPE_INT32:
      append_integer(w.buffer(), at ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f), false);
      return {};
    // 64-bit integers are quoted and 32-bit ones bare, e.g. int64 5 becomes "5" and int32 5
    // becomes 5.
    case FieldDescriptor::CPPTYPE_UINT64:
      append_integer(w.buffer(), at ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f), true);
      return {};
    case FieldDescriptor::CPPTYPE_INT64:
      append_integer(w.buffer(), at ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f), true);
      return {};
    case FieldDescriptor::CPPTYPE_DOUBLE:
      w.double_number(at ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f));
      return {};
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Floats use the float formatter, so e.g. 0.1f is written in float's shortest form, not as
      // the digits of the widened double.
      append_json_float(w.buffer(), at ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f));
      return {};
    case FieldDescriptor::CPPTYPE_ENUM: {
      auto name = enum_name(*f.enum_type(),
                            at ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f));
      if (!name) return std::unexpected(std::move(name.error()));
      w.string(**name);
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Nested messages recurse into write_message, so message and field hooks apply at every
      // depth.
      return write_message(at ? r.GetRepeatedMessage(m, &f, index) : r.GetMessage(m, &f), w,
                           hooks);
  }
  return {};
}

// Decides whether a field without presence is left out: false, zero, empty text and enum number 0
// count as default; for message fields only HasField decides.
bool holds_default(const Message& m, const Reflection& r, const FieldDescriptor& f) {
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return !r.GetBool(m, &f);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return r.GetStringReference(m, &f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_UINT32: return r.GetUInt32(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_INT32: return r.GetInt32(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r.GetUInt64(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_INT64: return r.GetInt64(m, &f) == 0;
    // -0.0 compares equal to 0.0 and is omitted as well.
    case FieldDescriptor::CPPTYPE_DOUBLE: return r.GetDouble(m, &f) == 0.0;  // NaN is written
    case FieldDescriptor::CPPTYPE_FLOAT: return r.GetFloat(m, &f) == 0.0F;
    case FieldDescriptor::CPPTYPE_ENUM: return r.GetEnumValue(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_MESSAGE: return !r.HasField(m, &f);
  }
  return false;
}

}  // namespace

// ---- hook table ------------------------------------------------------------------------

HookTable& HookTable::on_field(const FieldDescriptor* field, FieldHooks hooks) {
  // Registering a descriptor again replaces its earlier hooks; entries are keyed by descriptor
  // address.
  fields_[field] = hooks;
  return *this;
}

HookTable& HookTable::on_message(const Descriptor* message, MessageHooks hooks) {
  messages_[message] = hooks;
  return *this;
}

const FieldHooks* HookTable::field(const FieldDescriptor* field) const {
  // An empty table answers without a lookup.
  if (fields_.empty()) return nullptr;
  const auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

const MessageHooks* HookTable::message(const Descriptor* message) const {
  if (messages_.empty()) return nullptr;
  const auto it = messages_.find(message);
  return it == messages_.end() ? nullptr : &it->second;
}

// ---- texts -------------------------------------------------------------------------------

std::string message_type_name(const Descriptor& type) {
  // Names a message type as struct followed by its full name, for type-mismatch errors.
  return fmt::format("struct {}", type.full_name());
}

// Builds one of: ["A", "B"] from the value names, for enum type and value errors.
std::string enum_expectation(const EnumDescriptor& type) {
  std::string out = "one of: [";
  for (int i = 0; i < type.value_count(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", type.value(i)->name());
  }
  out.push_back(']');
  return out;
}

JsonError invalid_variant(int number) { return JsonError{fmt::format("Invalid variant {}", number)}; }

// ---- value readers -------------------------------------------------------------------------

std::expected<bool, JsonError> read_json_bool(JsonReader& reader) {
  // Only t or f can start a boolean; read_literal checks the rest of the word.
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c == 't' || *c == 'f') {
    TOLV_TRY(reader.read_literal(*c == 't' ? "true" : "false"));
    return *c == 't';
  }
  return std::unexpected(reader.invalid_type_here("a boolean"));
}

std::expected<std::string_view, JsonError> read_json_text(JsonReader& reader) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c == '"') return reader.read_string();
  return std::unexpected(reader.invalid_type_here("a string"));
}

// read_unsigned already bounded the value to uint32, so the cast is exact.
std::expected<std::uint32_t, JsonError> read_number_or_text_u32(JsonReader& reader) {
  auto v = read_unsigned(reader, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::uint64_t, JsonError> read_number_or_text_u64(JsonReader& reader) {
  return read_unsigned(reader, std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::int64_t, JsonError> read_number_or_text_i64(JsonReader& reader) {
  return read_signed(reader, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max());
}

// Accepts any JSON number, converting integers to double, or a string parsed by parse_double_text.
std::expected<double, JsonError> read_number_or_text_f64(JsonReader& reader) {
  return read_number_or_text(
      reader,
      [](const JsonScalar& v) -> std::optional<double> {
        switch (v.kind) {
          case JsonScalar::Kind::unsigned_integer: return static_cast<double>(v.unsigned_integer);
          case JsonScalar::Kind::signed_integer: return static_cast<double>(v.signed_integer);
          case JsonScalar::Kind::floating: return v.floating;
          default: return std::nullopt;
        }
      },
      [](std::string_view t) { return parse_double_text(t); });
}

std::expected<int, JsonError> read_json_enum(JsonReader& reader, const EnumDescriptor& type) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  // For an array or object the reader steps past the opening bracket and reports the error at that
  // position without reading the container.
  if (*c == '[' || *c == '{') {
    TOLV_TRY(reader.enter_level());
    reader.step();
    return std::unexpected(reader.error_here(fmt::format(
        "invalid type: {}, expected {}", *c == '[' ? "sequence" : "map", enum_expectation(type))));
  }
  auto value = reader.read_any();
  if (!value) return std::unexpected(std::move(value.error()));
  switch (value->kind) {
    case JsonScalar::Kind::string: {
      // A string must equal a declared value name exactly.
      if (const auto* v = type.FindValueByName(std::string(value->text))) return v->number();
      return std::unexpected(reader.error_here(fmt::format(
          "unknown variant `{}`, expected {}", value->text, enum_names_backquoted(type))));
    }
    case JsonScalar::Kind::unsigned_integer:
    case JsonScalar::Kind::signed_integer: {
      // A JSON integer is accepted only when it fits in int and is a declared number; e.g. 7 fails
      // as an invalid value when no value is numbered 7.
      const bool fits =
          value->kind == JsonScalar::Kind::unsigned_integer
              ? value->unsigned_integer <=
                    static_cast<std::uint64_t>(std::numeric_limits<int>::max())
              : value->signed_integer >= std::numeric_limits<int>::min();
      if (fits) {
        const int number = value->kind == JsonScalar::Kind::unsigned_integer
                               ? static_cast<int>(value->unsigned_integer)
                               : static_cast<int>(value->signed_integer);
        if (type.FindValueByNumber(number) != nullptr) return number;
      }
      return std::unexpected(reader.error_here(fmt::format(
          "invalid value: {}, expected {}", describe_unexpected(*value), enum_expectation(type))));
    }
    default:
      return std::unexpected(reader.error_here(fmt::format(
          "invalid type: {}, expected {}", describe_unexpected(*value), enum_expectation(type))));
  }
}

std::expected<TimestampValue, JsonError> read_json_timestamp(JsonReader& reader) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  // A timestamp must be an RFC 3339 string; parse errors are reported at the reader's position
  // after the string.
  if (*c != '"') return std::unexpected(reader.invalid_type_here("a date string"));
  auto text = reader.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = parse_rfc3339(*text);
  if (!value) return std::unexpected(reader.error_here(std::string(value.error())));
  return *value;
}

// ---- messages ------------------------------------------------------------------------------

Status read_message_value(JsonReader& reader, Message& message, const HookTable& hooks) {
  auto c = peek_value(reader);
  if (!c) return std::unexpected(std::move(c.error()));
  // An object is read member by member inside one nesting level.
  if (*c == '{') {
    TOLV_TRY(reader.enter_level());
    reader.step();
    TOLV_TRY(read_message_members(reader, message, hooks));
    reader.leave_level();
    return {};
  }
  // The message's type name is the expectation in both mismatch errors below.
  const std::string expected = message_type_name(*message.GetDescriptor());
  if (*c == '[') {
    TOLV_TRY(reader.enter_level());
    reader.step();
    return std::unexpected(
        reader.error_here(fmt::format("invalid type: sequence, expected {}", expected)));
  }
  // Scalars and null are type mismatches for a message value.
  return std::unexpected(reader.invalid_type_here(expected));
}

Status read_message_members(JsonReader& reader, Message& message, const HookTable& hooks) {
  const Descriptor& type = *message.GetDescriptor();
  // A message hook with read_members takes over the whole member loop, including duplicate checks.
  if (const auto* custom = hooks.message(&type); custom != nullptr && custom->read_members) {
    return custom->read_members(reader, message, hooks);
  }
  // Seen fields and oneof groups are tracked per object, so the same field may appear again in a
  // different nested object.
  SeenSet fields(type.field_count());
  SeenSet groups(type.oneof_decl_count());
  bool first = true;
  while (true) {
    auto key = reader.next_json_member(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return {};
    // The offset just after the key lets a duplicate error point at the key rather than at its
    // value.
    const std::size_t key_end = reader.offset();
    const FieldDescriptor* field = find_field(type, **key);
    TOLV_TRY(reader.read_colon());
    if (field == nullptr) {
      // Unknown member names are skipped together with their whole value.
      TOLV_TRY(reader.skip_json_value());
      continue;
    }
    const OneofDescriptor* group = field->real_containing_oneof();
    // A field given twice, or a second member of the same oneof group, fails; e.g. {"a":1,"b":2}
    // with a and b in one oneof fails at "b".
    if (fields.test(field->index()) || (group != nullptr && groups.test(group->index()))) {
      return std::unexpected(reader.error_at_offset(
          fmt::format("duplicate field `{}`", field->json_name()), key_end));
    }
    bool set = true;
    if (const auto* custom = hooks.field(field); custom != nullptr && custom->read) {
      auto r = custom->read(reader, message, *field);
      if (!r) return std::unexpected(std::move(r.error()));
      set = *r;
    } else {
      TOLV_TRY(read_field(reader, message, *field, set, hooks));
    }
    // Only members that set something are marked, so after a null for a field with presence the
    // same field or another member of its oneof may still follow.
    if (set) {
      fields.set(field->index());
      if (group != nullptr) groups.set(group->index());
    }
  }
}

Status decode_message(std::string_view document, Message& out, const HookTable& hooks) {
  // Clearing first makes the result depend only on the document; clearing again on failure leaves
  // no partly filled message.
  out.Clear();
  JsonReader reader(document);
  auto status = read_message_value(reader, out, hooks);
  // finish runs only after a successful read and fails when anything but whitespace follows the
  // value.
  if (status) status = reader.finish();
  if (!status) out.Clear();
  return status;
}

namespace {

// Field names are letters, digits and underscores: no escapes to look for.
void write_member_name(JsonWriter& w, const FieldDescriptor& field) {
  // element supplies the comma; the name is written raw, without the escaping of member.
  w.element();
  std::string& out = w.buffer();
  out.push_back('"');
  out.append(field.json_name());
  out.append("\":");
}

Status write_field(const Message& message, const Reflection& r, const FieldDescriptor& field,
                   JsonWriter& w, const HookTable& hooks) {
  if (field.is_map()) {
    const int count = r.FieldSize(message, &field);
    // Empty maps and empty lists are omitted entirely.
    if (count == 0) return {};
    const FieldDescriptor& key_field = *field.message_type()->map_key();
    const FieldDescriptor& value_field = *field.message_type()->map_value();
    write_member_name(w, field);
    w.begin_object();
    for (int i = 0; i < count; ++i) {
      const Message& entry = r.GetRepeatedMessage(message, &field, i);
      const Reflection& er = *entry.GetReflection();
      // Map keys become member names: integer keys are formatted as decimal text, and the default
      // branch writes the bool key as "true" or "false".
      switch (key_field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string scratch;
          w.member(er.GetStringReference(entry, &key_field, &scratch));
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: w.member(fmt::format("{}", er.GetUInt32(entry, &key_field))); break;
        case FieldDescriptor::CPPTYPE_UINT64: w.member(fmt::format("{}", er.GetUInt64(entry, &key_field))); break;
        case FieldDescriptor::CPPTYPE_INT32: w.member(fmt::format("{}", er.GetInt32(entry, &key_field))); break;
        case FieldDescriptor::CPPTYPE_INT64: w.member(fmt::format("{}", er.GetInt64(entry, &key_field))); break;
        default: w.member(er.GetBool(entry, &key_field) ? "true" : "false"); break;
      }
      // Each map value is written from its entry message with index -1, reusing the singular path.
      TOLV_TRY(write_value_of(entry, er, value_field, -1, w, hooks));
    }
    w.end_object();
    return {};
  }
  if (field.is_repeated()) {
    const int count = r.FieldSize(message, &field);
    if (count == 0) return {};
    write_member_name(w, field);
    w.begin_array();
    for (int i = 0; i < count; ++i) {
      w.element();
      TOLV_TRY(write_value_of(message, r, field, i, w, hooks));
    }
    w.end_array();
    return {};
  }
  // Fields with presence are written whenever set, even holding the default; others only when not
  // default, e.g. a plain int32 of 0 is omitted.
  if (field.has_presence() ? !r.HasField(message, &field) : holds_default(message, r, field)) {
    return {};
  }
  if (field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    // An unnamed number fails before anything of the member is written.
    auto name = enum_name(*field.enum_type(), r.GetEnumValue(message, &field));
    if (!name) return std::unexpected(std::move(name.error()));
  }
  write_member_name(w, field);
  return write_value_of(message, r, field, -1, w, hooks);
}

}  // namespace

Status write_field_member(const Message& message, const FieldDescriptor& field, JsonWriter& w,
                          const HookTable& hooks) {
  // Lets hook code write one field under the default rules, including the omission rules.
  return write_field(message, *message.GetReflection(), field, w, hooks);
}

Status write_message(const Message& message, JsonWriter& w, const HookTable& hooks) {
  const Descriptor& type = *message.GetDescriptor();
  // A message hook with write replaces the whole output for the message, braces included.
  if (const auto* custom = hooks.message(&type); custom != nullptr && custom->write) {
    return custom->write(message, w, hooks);
  }
  // Well-known types are looked for only in the google.protobuf package, so other messages skip
  // the name comparisons.
  if (type.file()->package() == "google.protobuf") {
    if (is_timestamp(type)) return write_timestamp(message, w);
    if (is_struct(type)) return write_struct(message, w);
    if (is_value(type)) return write_value(message, w);
    if (is_list_value(type)) return write_list_value(message, w);
  }
  const Reflection& r = *message.GetReflection();
  w.begin_object();
  // Fields go in declaration order; a field hook's write decides for itself whether its member
  // appears.
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (const auto* custom = hooks.field(&field); custom != nullptr && custom->write) {
      TOLV_TRY(custom->write(message, field, w));
    } else {
      TOLV_TRY(write_field(message, r, field, w, hooks));
    }
  }
  w.end_object();
  return {};
}

Status encode_message(const Message& message, std::string& out, const HookTable& hooks) {
  // mark is where this call began appending, so a failure removes only its own partial output and
  // keeps earlier buffer content.
  const std::size_t mark = out.size();
  JsonWriter writer(out);
  auto status = write_message(message, writer, hooks);
  if (!status) out.resize(mark);
  return status;
}

std::expected<std::string, JsonError> encode_message(const Message& message,
                                                     const HookTable& hooks) {
  // Builds into a fresh string, so on failure nothing is returned but the error.
  std::string out;
  if (auto s = encode_message(message, out, hooks); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace tolv::proto_json
