#pragma once
// Entry points behind codec.hpp with the path chosen by the caller (internal; the tests
// compare the paths with each other).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "proto/codec/codec.hpp"

namespace tolv::proto_codec::detail {

enum class DecodePath {
  kAuto,        // validate, then libprotobuf's generated parser when it can take the input
  kReflection,  // validate, then build the message through the reflection interface
};

enum class EncodePath {
  kAuto,        // libprotobuf's serializer where it writes our bytes, else kInPlace
  kInPlace,     // our encoder, reading fields in place when the message type allows it
  kReflection,  // our encoder, reading fields through the reflection interface
};

std::expected<void, ProtobufDecodeError> decode_with(DecodePath path,
                                                     std::span<const std::uint8_t> input,
                                                     google::protobuf::Message& message);

std::size_t encoded_length_with(EncodePath path, const google::protobuf::Message& message);
std::vector<std::uint8_t> encode_with(EncodePath path, const google::protobuf::Message& message);

}  // namespace tolv::proto_codec::detail
