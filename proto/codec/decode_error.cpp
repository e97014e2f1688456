/*
 * Produces the text of a Protobuf decode failure. The factories set the error kind plus the data
 * that kind prints: a raw number for a bad key or wire-type value, or an actual and an expected
 * wire type for a mismatch. description() turns the kind into one sentence, and display() puts a
 * fixed header and the recorded path steps in front of it.
 */
#include <fmt/format.h>

#include "proto/codec/codec.hpp"

namespace tolv::proto_codec {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::kVarint: return "Varint";
    case WireType::kSixtyFourBit: return "SixtyFourBit";
    case WireType::kLengthDelimited: return "LengthDelimited";
    case WireType::kStartGroup: return "StartGroup";
    case WireType::kEndGroup: return "EndGroup";
    case WireType::kThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only for a value outside the six listed enumerators.
  return "Unknown";
}

// Kept as 64 bits because a key varint can exceed 32 bits, as 80 80 80 80 10 does at 4294967296.
ProtobufDecodeError ProtobufDecodeError::invalid_key_value(std::uint64_t key) {
  ProtobufDecodeError e(DecodeErrorKind::kInvalidKeyValue);
  e.value_ = key;
  return e;
}

ProtobufDecodeError ProtobufDecodeError::invalid_wire_type_value(std::uint32_t value) {
  ProtobufDecodeError e(DecodeErrorKind::kInvalidWireTypeValue);
  e.value_ = value;
  return e;
}

ProtobufDecodeError ProtobufDecodeError::unexpected_wire_type(WireType actual, WireType expected) {
  ProtobufDecodeError e(DecodeErrorKind::kUnexpectedWireType);
  e.actual_ = actual;
  e.expected_ = expected;
  return e;
}

std::string ProtobufDecodeError::description() const {
  switch (kind_) {
    case DecodeErrorKind::kInvalidVarint: return "invalid varint";
    case DecodeErrorKind::kRecursionLimitReached: return "recursion limit reached";
    case DecodeErrorKind::kInvalidWireTypeValue: return fmt::format("invalid wire type value: {}", value_);
    case DecodeErrorKind::kInvalidKeyValue: return fmt::format("invalid key value: {}", value_);
    case DecodeErrorKind::kInvalidTagValue: return "invalid tag value: 0";
    case DecodeErrorKind::kUnexpectedWireType:
      return fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual_),
                         wire_type_name(expected_));
    case DecodeErrorKind::kBufferUnderflow: return "buffer underflow";
    case DecodeErrorKind::kDelimitedLengthExceeded: return "delimited length exceeded";
    case DecodeErrorKind::kUnexpectedEndGroupTag: return "unexpected end group tag";
    case DecodeErrorKind::kInvalidString: return "invalid string value: data is not UTF-8 encoded";
  }
  return "invalid varint";
}

std::string ProtobufDecodeError::display() const {
  std::string text = "failed to decode Protobuf message: ";
  // Steps print in stored order, each as message.field and a colon; steps {Scalars, d}, {Choice,
  // value} give Scalars.d: Choice.value: before the description.
  for (const DecodePathStep& step : path_) {
    text.append(step.message);
    text.push_back('.');
    text.append(step.field);
    text.append(": ");
  }
  text.append(description());
  return text;
}

}  // namespace tolv::proto_codec
