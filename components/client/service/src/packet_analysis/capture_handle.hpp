#pragma once
// The handle of one packet capture as the control plane settles it: whether the
// live-session answer confirmed or refused keeping it (decided once, by the first
// answer), and whether the capture is finished.

#include <atomic>
#include <cstdint>

namespace tolv::packet_analysis {

enum class CaptureConfirmation : std::uint8_t { Undecided = 0, Confirmed = 1, Refused = 2 };

class PacketCaptureHandle {
 public:
  // Moves the confirmation from undecided to `decision`; false when it was decided
  // already (later answers change nothing).
  bool settle(CaptureConfirmation decision) {
    auto expected = static_cast<std::uint8_t>(CaptureConfirmation::Undecided);
    return confirmation_.compare_exchange_strong(expected, static_cast<std::uint8_t>(decision),
                                                 std::memory_order_acq_rel);
  }
  CaptureConfirmation confirmation() const {
    return static_cast<CaptureConfirmation>(confirmation_.load(std::memory_order_acquire));
  }
  void finish() { finished_.store(true, std::memory_order_release); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint8_t> confirmation_{static_cast<std::uint8_t>(CaptureConfirmation::Undecided)};
  std::atomic<bool> finished_{false};
};

}  // namespace tolv::packet_analysis
