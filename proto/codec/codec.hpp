#pragma once
// The binary protobuf codec of every message of the service: one engine driven by the
// message descriptors of the generated classes.
//
//   std::vector<std::uint8_t> bytes = proto_codec::encode(snapshot);
//   auto back = proto_codec::decode<pb::TrafficSessionSnapshot>(bytes);
//   if (!back) log(back.error().display());
//
// Decoding follows our wire rules, not libprotobuf's: exact error texts with the
// (message, field) path innermost first, a nesting budget of 100 (nested messages and
// map entries cost one level, so do group levels of skipped fields), unknown fields
// skipped and dropped, unknown enumeration numbers kept, strings checked for UTF-8,
// and a failed decode never hands out a half-built message.
//
// Encoding writes fields in ascending number order, leaves out implicit-presence fields
// at their default (a float or double is written when it compares unequal to 0, so
// -0.0 is left out and NaN written), writes presence fields (optional, message, oneof
// member) whenever set, writes repeated numbers unpacked, one key per element, and
// sizes the output exactly before writing it, with one allocation. A map entry writes
// both its key and its value; entries come in key order (texts by their bytes, numbers
// by value), so equal messages give equal bytes however their maps were filled.
//
// Stateless apart from per-message-type tables built once on first use; every function
// may run on any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tolv::proto_codec {

enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
std::string_view wire_type_name(WireType type);

enum class DecodeErrorKind : std::uint8_t {
  kInvalidVarint,            // "invalid varint"
  kRecursionLimitReached,    // "recursion limit reached"
  kInvalidWireTypeValue,     // "invalid wire type value: " + value (6 or 7)
  kInvalidKeyValue,          // "invalid key value: " + key
  kInvalidTagValue,          // "invalid tag value: 0"
  kUnexpectedWireType,       // "invalid wire type: " + actual + " (expected " + expected + ")"
  kBufferUnderflow,          // "buffer underflow"
  kDelimitedLengthExceeded,  // "delimited length exceeded"
  kUnexpectedEndGroupTag,    // "unexpected end group tag"
  kInvalidString,            // "invalid string value: data is not UTF-8 encoded"
};

// One step of an error's path: the short name of a message and the name of its field
// (the oneof's name for a oneof member). Both point into the descriptor pool, which
// outlives every error.
struct DecodePathStep {
  std::string_view message;
  std::string_view field;
  friend bool operator==(const DecodePathStep&, const DecodePathStep&) = default;
};

// Why a decode failed and where.
class ProtobufDecodeError {
 public:
  explicit ProtobufDecodeError(DecodeErrorKind kind) : kind_(kind) {}
  static ProtobufDecodeError invalid_key_value(std::uint64_t key);
  static ProtobufDecodeError invalid_wire_type_value(std::uint32_t value);
  static ProtobufDecodeError unexpected_wire_type(WireType actual, WireType expected);

  [[nodiscard]] DecodeErrorKind kind() const { return kind_; }
  // The key of kInvalidKeyValue, the wire type number of kInvalidWireTypeValue.
  [[nodiscard]] std::uint64_t value() const { return value_; }
  // The wire types of kUnexpectedWireType.
  [[nodiscard]] WireType actual_wire_type() const { return actual_; }
  [[nodiscard]] WireType expected_wire_type() const { return expected_; }
  // Innermost first.
  [[nodiscard]] const std::vector<DecodePathStep>& path() const { return path_; }

  // Adds the step of an enclosing field (the path grows outwards).
  void push_step(std::string_view message, std::string_view field) {
    path_.push_back({message, field});
  }

  // The text of the kind alone, e.g. "buffer underflow".
  [[nodiscard]] std::string description() const;
  // "failed to decode Protobuf message: " then "Msg.field: " per step, then the
  // description.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const ProtobufDecodeError&, const ProtobufDecodeError&) = default;

 private:
  DecodeErrorKind kind_;
  std::uint64_t value_ = 0;
  WireType actual_ = WireType::kVarint;
  WireType expected_ = WireType::kVarint;
  std::vector<DecodePathStep> path_;
};

using DecodeError = ProtobufDecodeError;

// Budget of a top-level decode.
inline constexpr std::uint32_t kRecursionBudget = 100;

// Exact number of bytes that encode() gives for `message`.
std::size_t encoded_length(const google::protobuf::Message& message);

// The message's encoding, in a vector whose capacity is exactly its length (no
// allocation at all for an empty encoding).
std::vector<std::uint8_t> encode(const google::protobuf::Message& message);

// Appends the message's encoding to `out`, growing it at most once.
void encode_append(const google::protobuf::Message& message, std::vector<std::uint8_t>& out);

// Appends `message` as the length-delimited field `number` of an enclosing message: its
// key, its encoded length and its encoding, growing `out` at most once.
void encode_field_append(std::uint32_t number, const google::protobuf::Message& message,
                         std::vector<std::uint8_t>& out);

// The shared steps of a decode, for callers that dispatch fields themselves. `input`
// starts at a field's value, right after its key, and on success is advanced past it.
//
// Merges the length-delimited message of the field into `target`: its fields overwrite,
// append or merge into what `target` holds. `budget` is the budget of the enclosing
// message's fields (kRecursionBudget at the top level); the nested fields get one less.
// Adds no path step for the field itself. On failure `target` may hold part of the input.
std::expected<void, ProtobufDecodeError> merge_nested(WireType wire, google::protobuf::Message& target,
                                                      std::span<const std::uint8_t>& input,
                                                      std::uint32_t budget);

// Skips the value of a field that the message does not know (groups included).
std::expected<void, ProtobufDecodeError> skip_field(WireType wire, std::uint32_t number,
                                                    std::span<const std::uint8_t>& input,
                                                    std::uint32_t budget);

// Replaces `message` by the message decoded from `input`. On failure `message` is left
// cleared.
std::expected<void, ProtobufDecodeError> decode_into(std::span<const std::uint8_t> input,
                                                     google::protobuf::Message& message);

template <class T>
std::expected<T, ProtobufDecodeError> decode(std::span<const std::uint8_t> input) {
  T message;
  if (auto r = decode_into(input, message); !r) return std::unexpected(std::move(r.error()));
  return message;
}

template <class T>
std::expected<T, ProtobufDecodeError> decode(std::string_view input) {
  return decode<T>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

}  // namespace tolv::proto_codec
