#pragma once

// Hot-path latency of one data-plane loop run: how long the loop's own
// handling of each packet takes, outbound and return, in nanoseconds, and
// the report written into the run's session directory when the loop stops
// ("client_packet_latency.hlog", "..._out.txt", "..._ret.txt", "meta.json").
//
// Recording is one lock-free histogram increment and a comparison; samples
// are clamped into the fixed bounds, so recording never fails or allocates.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/measurement/hdr_histogram.hpp"
#include "state/clock.hpp"

namespace tolv::perf {

inline constexpr std::uint64_t kHotPathLowestNs = 10;
inline constexpr std::uint64_t kHotPathHighestNs = 1'000'000'000;
inline constexpr std::uint8_t kHotPathDigits = 3;

enum class HotPathDirection : std::uint8_t { Outbound, Return };

class HotPathLatencyStats {
 public:
  explicit HotPathLatencyStats(std::shared_ptr<const state::StateClock> clock);

  measurement::HdrRecorder outbound{kHotPathLowestNs, kHotPathHighestNs, kHotPathDigits};
  measurement::HdrRecorder returned{kHotPathLowestNs, kHotPathHighestNs, kHotPathDigits};
  std::uint64_t outbound_clamped_high = 0;  // saturating
  std::uint64_t return_clamped_high = 0;
  std::shared_ptr<const state::StateClock> clock;
  state::MonotonicInstant started;
  state::WallInstant started_wall;
};

// Both histograms empty, counters 0, both start times now.
HotPathLatencyStats new_hot_path_histograms(
    std::shared_ptr<const state::StateClock> clock = state::system_state_clock());

// Above 1 s: recorded as 1 s and counted as clamped; 0: recorded as 10 ns.
void record_hot_path_latency(HotPathLatencyStats& stats, HotPathDirection direction, std::chrono::nanoseconds elapsed);

// What the loop knows about the run for the report.
struct SessionInfo {
  std::uint64_t client_instance_id = 0;
  std::uint32_t game = 0;  // 0 "cs2", 1 "fake", other "p"
  std::string client_version;
  std::string git_sha;
  std::string git_branch;
  bool git_dirty = false;
  std::optional<std::string> notes;
  std::string packet_relay_mode;  // "nf" or "proxy"
};

struct DirectionSummary {
  std::uint64_t count = 0;
  std::uint64_t p50 = 0;
  std::uint64_t p90 = 0;
  std::uint64_t p99 = 0;
  std::uint64_t p999 = 0;
  std::uint64_t p9999 = 0;
  std::uint64_t p99999 = 0;
  std::uint64_t max = 0;
  std::uint64_t clamped_high = 0;
  friend bool operator==(const DirectionSummary&, const DirectionSummary&) = default;
};

struct HotPathReport {
  std::uint64_t duration_ms = 0;
  DirectionSummary outbound;
  DirectionSummary returned;
};

// An I/O failure of the report (kind other when the text is the writer's own).
struct PerfReportError {
  std::string message;
  const std::string& display() const { return message; }
};

// Drains both recorders and writes the four files into `session_dir`
// (created with its parents), each replaced whole. The first failure ends
// the report; files already written stay.
std::expected<HotPathReport, PerfReportError> write_perf_report(HotPathLatencyStats& stats,
                                                                const std::filesystem::path& session_dir,
                                                                const SessionInfo& info);

}  // namespace tolv::perf
