#pragma once
// Builders of the wire-statistics tests and benchmark: statistics with every field set,
// and queued blobs from bytes or messages.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "gns_link_stats.pb.h"
#include "gns_wire_stats/gns_wire_stats_queue.hpp"

namespace tolv::gns_wire_stats::test_support {

// Every field set from its number: uint32 to the number times `scale`, uint64 to the
// number times 10^12, lists to {number, 0}.
inline void fill_every_field(google::protobuf::Message& m, std::uint32_t scale = 1) {
  namespace gp = google::protobuf;
  const gp::Reflection& r = *m.GetReflection();
  const gp::Descriptor& d = *m.GetDescriptor();
  for (int i = 0; i < d.field_count(); ++i) {
    const gp::FieldDescriptor* f = d.field(i);
    const auto n = static_cast<std::uint32_t>(f->number());
    if (f->is_repeated()) {
      r.AddUInt64(&m, f, n);
      r.AddUInt64(&m, f, 0);
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_UINT64) {
      r.SetUInt64(&m, f, n * 1'000'000'000'000ULL);
    } else {
      r.SetUInt32(&m, f, n * scale);
    }
  }
}

inline CMsgSteamDatagramLinkInstantaneousStats full_instantaneous() {
  CMsgSteamDatagramLinkInstantaneousStats m;
  fill_every_field(m, 10);
  return m;
}

inline CMsgSteamDatagramLinkLifetimeStats full_lifetime() {
  CMsgSteamDatagramLinkLifetimeStats m;
  fill_every_field(m);
  return m;
}

// A blob with both ends' full statistics and flags.
inline CMsgSteamSocketsUdpStats full_blob_message() {
  CMsgSteamSocketsUdpStats m;
  *m.mutable_stats()->mutable_instantaneous() = full_instantaneous();
  *m.mutable_stats()->mutable_lifetime() = full_lifetime();
  m.set_flags(3);
  return m;
}

inline GnsWireStatsBlob blob_of(std::span<const std::uint8_t> bytes, GnsWireStatsSide side = GnsWireStatsSide::kClient,
                                std::uint32_t connection_id = 7, Instant captured_at = {}) {
  GnsWireStatsBlob blob;
  blob.side = side;
  blob.connection_id = connection_id;
  blob.captured_at = captured_at;
  blob.length = std::min(bytes.size(), blob.bytes.size());
  std::copy_n(bytes.begin(), blob.length, blob.bytes.begin());
  return blob;
}

inline GnsWireStatsBlob blob_of(const google::protobuf::Message& m, GnsWireStatsSide side = GnsWireStatsSide::kClient,
                                std::uint32_t connection_id = 7, Instant captured_at = {}) {
  const std::string bytes = m.SerializeAsString();
  return blob_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), side, connection_id,
                 captured_at);
}

}  // namespace tolv::gns_wire_stats::test_support
