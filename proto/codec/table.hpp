#pragma once
// Per-message-type field tables: what the decoder and the encoder need of a descriptor,
// computed once per type and kept for the life of the process (internal to the codec).

#include <cstdint>
#include <string_view>
#include <vector>

#include "proto/codec/codec.hpp"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class OneofDescriptor;
}  // namespace google::protobuf

namespace tolv::proto_codec::detail {

// How a field's value travels and is stored.
enum class Kind : std::uint8_t {
  kInt32,     // varint, low 32 bits, sign-extended on output
  kInt64,
  kUInt32,    // varint, low 32 bits, zero-extended on output
  kUInt64,
  kSInt32,    // zig-zag varints
  kSInt64,
  kBool,
  kEnum,      // like kInt32; any number is kept
  kFixed32,
  kSFixed32,
  kFloat,
  kFixed64,
  kSFixed64,
  kDouble,
  kString,    // UTF-8 checked
  kBytes,
  kMessage,
  kMap,       // repeated entry messages
};

// What the encoder does with a singular field, by the in-memory type it reads.
enum class EncodeOp : std::uint8_t {
  kVarintS32,  // int32, enum: sign-extended
  kVarintU32,  // uint32
  kVarint64,   // int64, uint64
  kZigZag32,
  kZigZag64,
  kBool,
  kFixed32,    // fixed32, sfixed32
  kFixed64,    // fixed64, sfixed64
  kFloat,
  kDouble,
  kBytes,      // string, bytes
  kMessage,
  kRepeated,   // any repeated field, maps included
};

struct MessageTable;

// How the encoder tells whether a field is set.
enum class Presence : std::uint8_t {
  kImplicit,  // no presence: written unless at its default
  kHasBit,    // optional scalar: its has-bit
  kOneof,     // oneof member: the oneof's case holds its number
  kPointer,   // message: allocated
};

struct FieldInfo {
  // Read by the encoder for every field: kept together at the front.
  std::uint32_t offset = 0;         // in-place layout (valid when the table's `raw` is set)
  std::uint32_t has_bit = ~0u;      // ~0u: none
  std::uint64_t key_bytes = 0;      // the key's varint bytes, first byte lowest
  const MessageTable* child = nullptr;  // message, map entry
  std::uint32_t number = 0;
  std::uint32_t oneof_case_offset = 0;  // in-place layout of a oneof member
  EncodeOp op = EncodeOp::kVarintS32;
  Presence presence = Presence::kImplicit;
  std::uint8_t key_size = 0;
  Kind kind = Kind::kInt32;

  WireType wire = WireType::kVarint;  // wire type of one value (unpacked form)
  bool repeated = false;
  bool packable = false;   // repeated number: packed form accepted on input
  int oneof = -1;          // index of the real oneof holding it
  std::string_view context_name;  // field name, or the oneof's name
  const google::protobuf::FieldDescriptor* descriptor = nullptr;
};

struct MessageTable {
  const google::protobuf::Descriptor* descriptor = nullptr;
  std::string_view name;
  bool map_entry = false;           // entries add no path step of their own
  std::vector<FieldInfo> fields;    // ascending number
  std::vector<std::uint16_t> dense;  // number -> index + 1 for small numbers, 0 for none

  // Raw layout: set when every message type reachable from this one is a generated
  // class whose fields can be read in place.
  bool raw = false;
  std::uint32_t has_bits_offset = 0;
  std::uint32_t metadata_offset = 0;
  const void* default_instance = nullptr;
  // The generated class's reflection: an object with another one (a DynamicMessage of
  // the same descriptor) has another layout and is read through reflection.
  const void* reflection = nullptr;

  // libprotobuf's serializer writes our bytes for every message of this type whose tree
  // holds no stored unknown fields, no -0.0 in an implicit-presence float or double and
  // no map entries (it writes them in hash order): raw, and no packed numbers anywhere
  // below.
  bool serializer_agrees = false;
  // What the per-message check visits: implicit-presence floats and doubles, maps, and
  // the message fields (singular, oneof members, repeated).
  struct Check {
    enum class What : std::uint8_t { kDouble, kFloat, kMap, kMessage, kMessages };
    What what;
    Presence presence;
    std::uint32_t offset;
    std::uint32_t has_bit;
    std::uint32_t oneof_case_offset;
    std::uint32_t number;
    const MessageTable* child;
  };
  std::vector<Check> checks;

  const FieldInfo* find(std::uint32_t number) const {
    if (number < dense.size()) {
      const std::uint16_t i = dense[number];
      return i != 0 ? &fields[i - 1] : nullptr;
    }
    return find_slow(number);
  }
  const FieldInfo* find_slow(std::uint32_t number) const;
};

// The table of a message type; built on first use, then read without locking.
const MessageTable& table_for(const google::protobuf::Descriptor* descriptor);

}  // namespace tolv::proto_codec::detail
