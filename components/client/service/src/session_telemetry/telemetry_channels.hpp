#pragma once
// The small channels the telemetry workers share: the upload worker's wake-up and the
// telemetry policy.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "rt/mpsc.hpp"

namespace tolv::session_telemetry {

// A wake-up of the upload worker; it carries nothing.
struct UploadSignal {};
using UploadKickSender = rt::mpsc::Sender<UploadSignal>;
using UploadKickReceiver = rt::mpsc::Receiver<UploadSignal>;

inline constexpr std::size_t kUploadKickCapacity = 1;

// Capacity 1 with one signal already queued, so that the upload worker's first idle
// wait ends at once. Any number of signals collapse into one wake-up.
[[nodiscard]] inline std::pair<UploadKickSender, UploadKickReceiver> upload_kick_channel() {
  auto channel = rt::mpsc::channel<UploadSignal>(kUploadKickCapacity);
  (void)channel.first.try_send(UploadSignal{});
  return channel;
}

// Without waiting: a full channel means a pass is already pending, a closed one that
// nobody uploads.
inline void signal_upload(UploadKickSender& kick) { (void)kick.try_send(UploadSignal{}); }

// The value of the telemetry policy watch.
struct TelemetryPolicy {
  std::uint64_t interval_ms = 180'000;  // the longest span of one sample batch
  bool enabled = true;                  // network samples are taken

  friend bool operator==(const TelemetryPolicy&, const TelemetryPolicy&) = default;
};

}  // namespace tolv::session_telemetry
