#pragma once

// GameNetworkingSockets link statistics: the decode of one captured blob and the JSON
// objects that carry the statistics out of the service.
//
//   auto blob = udp_stats_decode(bytes);            // untrusted game traffic
//   if (!blob) ++decode_errors;
//   else if (blob->has_stats()) {
//     boost::json::object json = connection_quality_serialize(blob->stats());
//     auto stats = json_object_to_struct(json);     // google.protobuf.Struct
//   }
//
// The JSON objects keep the messages' snake_case field names, hold only the fields that
// are present (a present 0 included), write 32-bit counts as integers and 64-bit counts
// as strings of decimal digits, and insert their members in byte order of the names, so
// their text lists them in that order.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <google/protobuf/struct.pb.h>

#include "gns_link_stats.pb.h"
#include "proto/codec/codec.hpp"

namespace tolv::gns_wire_stats {

// Decodes a whole blob (nesting budget 100). A failed decode hands out nothing.
std::expected<CMsgSteamSocketsUdpStats, proto_codec::DecodeError> udp_stats_decode(
    std::span<const std::uint8_t> bytes);

// `storage` holds the object's memory (the default heap when not given).
boost::json::object connection_quality_serialize(const CMsgSteamDatagramConnectionQuality& quality,
                                                 boost::json::storage_ptr storage = {});
boost::json::object link_instantaneous_stats_serialize(const CMsgSteamDatagramLinkInstantaneousStats& stats,
                                                       boost::json::storage_ptr storage = {});
boost::json::object link_lifetime_stats_serialize(const CMsgSteamDatagramLinkLifetimeStats& stats,
                                                  boost::json::storage_ptr storage = {});

// A JSON integer that a Struct's double cannot hold exactly (beyond +-(2^53 - 1)).
class JsonStructError {
 public:
  explicit JsonStructError(std::string integer_text) : integer_text_(std::move(integer_text)) {}
  // "integer 9007199254740992 does not fit a Struct number value"
  [[nodiscard]] std::string display() const;
  friend bool operator==(const JsonStructError&, const JsonStructError&) = default;

 private:
  std::string integer_text_;
};

// Objects become struct values, arrays list values, strings string values, numbers
// number values, booleans bool values and null the null value.
std::expected<google::protobuf::Struct, JsonStructError> json_object_to_struct(
    const boost::json::object& object);

}  // namespace tolv::gns_wire_stats
