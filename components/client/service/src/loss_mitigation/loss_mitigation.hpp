#pragma once

// Loss mitigation: every overlay packet leaves more than once. With two
// distinct routes it leaves at once on both and, unless the delayed copy is
// off, once more on the selected route after the spacing; with one route it
// leaves at once and once more after the spacing. The spacing and the switch
// come from the store's setting word (one atomic load, read through
// state::loss_mitigation_view). Planning a packet's copies allocates nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "state/routes/routes.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::loss_mitigation {

inline constexpr std::chrono::milliseconds kDefaultSpacing{10};

// How route selection ordered the (at most two) routes of a bundle.
struct MitigationRouteOrder {
  std::optional<double> first_full_rtt;   // ms
  std::optional<double> second_full_rtt;  // ms
  std::uint32_t selected = 0;             // 0 or 1; anything else is a defect
  bool single_route = false;
};

// A selected index other than 0 or 1.
class MitigationInvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct MitigationCopy {
  std::uint8_t route_index = 0;  // 0 = the bundle's first route, 1 = its second
  std::uint64_t route_id = 0;
  std::chrono::nanoseconds delay{0};
  bool delayed_duplicate = false;
  friend bool operator==(const MitigationCopy&, const MitigationCopy&) = default;
};

// The first `count` entries of `copies`.
struct CopyPlan {
  std::array<MitigationCopy, 3> copies{};
  std::uint8_t count = 0;
  std::span<const MitigationCopy> view() const { return {copies.data(), count}; }
};

// One candidate route of the active route, as the data plane sees it.
struct CandidateRoute {
  std::uint64_t route_id = 0;
  bool has_address = false;
};

// The copy plan of one overlay packet. No copy at all without routes or when
// the first has no address; a single route when there is one, when the second
// has no address or when both carry the same id.
CopyPlan plan_overlay_copies(std::span<const CandidateRoute> routes, const MitigationRouteOrder& order,
                             const state::LossMitigationView& settings);
// The same with the store's current setting word.
CopyPlan plan_overlay_copies(const state::ClientCoreState& state, std::span<const CandidateRoute> routes,
                             const MitigationRouteOrder& order);

struct RouteRtt {
  std::uint64_t route_id = 0;
  std::optional<double> full_rtt_ms;
  friend bool operator==(const RouteRtt&, const RouteRtt&) = default;
};

// Why the copies go where they go; only while a delayed copy is allowed.
struct MitigationExplanation {
  std::string_view delay_mode = "fixed";
  std::vector<RouteRtt> route_rtts;  // bundle order; empty for a single route
  std::string_view ordering_basis = "selected_route_full_rtt";
  std::string_view ordering_reason;  // "single_route", "faster_route" or "selected_order"
  std::optional<std::uint32_t> manual_delay_ms;
  std::uint32_t default_delay_ms = 10;
  friend bool operator==(const MitigationExplanation&, const MitigationExplanation&) = default;
};

struct MitigationOrdering {
  std::optional<MitigationExplanation> explanation;
  CopyPlan plan;
};

// The plan with its explanation for 1 or 2 route ids (none for any other
// count); spacing = the manual delay when given, else 10 ms.
std::optional<MitigationOrdering> order_mitigation_routes(const MitigationRouteOrder& order,
                                                          std::span<const std::uint64_t> route_ids,
                                                          std::optional<std::uint32_t> manual_delay_ms,
                                                          bool allow_delayed_copy);

// ---- probe copies of the active-route prober -----------------------------

// A per-route probe flow, as far as the copy plan touches it: whether the
// prober copies probes onto it, and the prober's own counter for it.
struct ProbeRouteFlow {
  std::mutex lock;
  bool copy_target = false;
  std::uint32_t counter = 0;
};
using ProbeRouteFlowRef = std::shared_ptr<ProbeRouteFlow>;
using ProbeCopySink = std::vector<ProbeRouteFlowRef>;

// Where the prober finds the flows it copies probes onto.
struct ProbeCopySinkHolder {
  std::mutex lock;
  std::shared_ptr<const ProbeCopySink> sink;
};

// Marks the chosen flows as copy targets and makes them the prober's sink:
// none without flows, flow 0 alone with one, else the selected one of the
// first two and, unless single_route, the other. Never a delayed duplicate.
void plan_probe_copies(std::span<const ProbeRouteFlowRef> flows, const MitigationRouteOrder& order,
                       ProbeCopySinkHolder& holder);

// The flags of the previous observation; none when it was marked absent.
using CopyTargetObservation = std::optional<std::vector<std::uint8_t>>;

// True unless no flow's counter exceeds 63, the previous observation exists
// and the flags of all flows of both lists, in order, equal it.
bool copy_targets_changed(std::span<const ProbeRouteFlowRef> first, std::span<const ProbeRouteFlowRef> second,
                          const CopyTargetObservation& previous);

}  // namespace tolv::loss_mitigation
