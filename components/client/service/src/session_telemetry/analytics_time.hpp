#pragma once
// Analytics times are Unix milliseconds written as timestamps.

#include <cstdint>

#include <google/protobuf/timestamp.pb.h>

namespace tolv::session_telemetry {

// seconds = ms / 1000, nanoseconds = the rest times 1,000,000.
inline void set_timestamp_ms(google::protobuf::Timestamp& at, std::uint64_t ms) {
  at.set_seconds(static_cast<std::int64_t>(ms / 1000));
  at.set_nanos(static_cast<std::int32_t>(ms % 1000 * 1'000'000));
}

}  // namespace tolv::session_telemetry
