#pragma once

// Cumulative outcomes of the probe runners, per probe surface: replies,
// timeouts, send failures and runs that could not be made at all. Shared by
// every runner (atomic additions, no lock) and read by the periodic report.
// The counters only grow and saturate instead of wrapping.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolv::probe_observability {

enum class ProbeSurface : std::uint8_t {
  FirstMile = 0,
  ActiveRouteOverlay = 1,
  ActiveRouteDirect = 2,
  ManualOverlay = 3,
  ManualDirect = 4,
  DirectVsOverlayOverlay = 5,
  DirectVsOverlayDirect = 6,
};
inline constexpr std::size_t kProbeSurfaceCount = 7;

// The name the report writes ("first_mile", ...).
std::string_view probe_surface_name(ProbeSurface surface);

struct ProbeOutcomeSnapshot {
  std::uint64_t replies = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t send_failures = 0;
  std::uint64_t unavailable = 0;
  bool all_zero() const { return replies == 0 && timeouts == 0 && send_failures == 0 && unavailable == 0; }
  // replies + timeouts, saturating.
  std::uint64_t completed_attempts() const;
  friend bool operator==(const ProbeOutcomeSnapshot&, const ProbeOutcomeSnapshot&) = default;
};

class ProbeOutcomeCounters {
 public:
  void add_replies(ProbeSurface s, std::uint64_t n) { add(at(s).replies, n); }
  void add_timeouts(ProbeSurface s, std::uint64_t n) { add(at(s).timeouts, n); }
  void add_send_failures(ProbeSurface s, std::uint64_t n) { add(at(s).send_failures, n); }
  void add_unavailable(ProbeSurface s, std::uint64_t n) { add(at(s).unavailable, n); }
  // Each counter is read by itself; the four need not be from one instant.
  ProbeOutcomeSnapshot read(ProbeSurface s) const;

 private:
  struct Surface {
    std::atomic<std::uint64_t> replies{0};
    std::atomic<std::uint64_t> timeouts{0};
    std::atomic<std::uint64_t> send_failures{0};
    std::atomic<std::uint64_t> unavailable{0};
  };
  Surface& at(ProbeSurface s) { return surfaces_[static_cast<std::size_t>(s)]; }
  const Surface& at(ProbeSurface s) const { return surfaces_[static_cast<std::size_t>(s)]; }
  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n);

  std::array<Surface, kProbeSurfaceCount> surfaces_;
};

}  // namespace tolv::probe_observability
