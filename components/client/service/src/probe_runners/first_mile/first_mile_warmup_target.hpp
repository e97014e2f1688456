#pragma once
// One first-mile warm-up run: 256 node-echo probes to one entry node, 64 a second
// for 4 s, each waiting 200 ms for its reply, condensed into a first-mile result.
// Never fails: a flow that cannot be set up or a run that does not complete gives
// an unavailable result and a warning.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "state/probing/first_mile.hpp"
#include "util/duration.hpp"
#include "util/socket_address.hpp"

namespace tolv::rt {
class Clock;
}  // namespace tolv::rt

namespace tolv::measurement {
struct TargetProbeStats;
}  // namespace tolv::measurement

namespace tolv::probe_observability {
class ProbeOutcomeCounters;
}  // namespace tolv::probe_observability

namespace tolv::probe_runners {

inline constexpr std::uint32_t kFirstMileProbeRatePps = 64;
inline constexpr auto kFirstMileRunLength = util::Duration::from_secs(4);
inline constexpr auto kFirstMileResponseTimeout = util::Duration::from_millis(200);
inline constexpr std::uint32_t kFirstMileTimeoutMs = 200;

// `clock` must be the monotonic clock of the run-time's timers. `counters` (optional)
// receive the run's outcomes under the first-mile surface.
boost::asio::awaitable<state::FirstMileResult> run_first_mile_warmup_target(
    util::SocketAddress addr, std::shared_ptr<const rt::Clock> clock,
    std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters);

// The measured figures of a finished run; node texts are left empty.
[[nodiscard]] state::FirstMileResult condense_first_mile_stats(const measurement::TargetProbeStats& stats);

}  // namespace tolv::probe_runners
