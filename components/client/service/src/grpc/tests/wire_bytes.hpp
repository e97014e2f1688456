#pragma once
// Golden-byte tests compare a message's encoding with bytes written out by hand.

#include <initializer_list>
#include <string>

#include <google/protobuf/message.h>

#include "proto/codec/codec.hpp"

namespace tolv::grpc::test {

inline std::string wire(const google::protobuf::Message& message) {
  const auto bytes = proto_codec::encode(message);
  return {bytes.begin(), bytes.end()};
}

inline std::string b(std::initializer_list<int> bytes) {
  std::string out;
  for (int v : bytes) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace tolv::grpc::test
