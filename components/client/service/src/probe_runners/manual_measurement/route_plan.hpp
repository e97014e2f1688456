#pragma once

// What a measurement job learns from the route provider and hands its two
// legs: the route plan of its destination, and the two interfaces through which the route provider and the overlay
// destination probe are reached (the route-request and destination-probe
// code plugs in there; tests give fakes).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/measurement/probe_measurement_store.hpp"
#include "networking/probe-runtime/schedule.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "probe_runners/decision_measurement.hpp"
#include "probe_runners/destination_probe/leg_result.hpp"
#include "routing/route_answer.hpp"
#include "routing/route_request.hpp"
#include "state/routes/routes.hpp"
#include "util/socket_address.hpp"

namespace tolv::probe_runners {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using QualityBlock = measurement::LegQualityFeatures;

// The block as connection-quality inputs; the reference interval only when given.
::corvan::client::session_telemetry::v1::ProbeCqsInputs quality_inputs_of(const QualityBlock& q,
                                                                          std::optional<double> reference_interval_ms);

// The plan's figures of one route, as the local API lists them.
struct RouteSummary {
  std::uint64_t route_id = 0;
  std::array<std::string, 5> texts;  // a, c, b, d, e of the listing
  std::optional<double> rtt_ewma_ms;
  std::optional<double> jitter_ewma_ms;
  double round_trip_loss_pct = 0.0;
  std::array<std::uint32_t, 5> counts{};  // received, lost, duplicate, late, reordered
  double weird_event_pct = 0.0;
};

// egress_node_id first, egress_addr third.
using EgressTexts = std::array<std::string, 5>;

struct MeasurementRoute {
  std::string entry_node_id;
  util::SocketAddress entry_addr;
  std::uint64_t route_id = 0;
  std::optional<state::OverlayIngressRoute> route{};  // as answered; none in a plan made without it
};

struct SelectedBundle {
  std::vector<MeasurementRoute> routes;
  std::uint64_t available_route_count = 0;
  float bundle_cost = 0.0F;
  std::uint32_t target_parameter = 0;  // the destination's IPv4 address, tagged on every probe
};

struct DestinationContext {
  std::int32_t direct_strategy = 0;      // 1 Steamworks SDR, 2 representative node echo
  std::int32_t measurement_source = 0;   // 1: overlay round trip plus the terminal estimate
};

struct DirectTarget {
  std::string node_id;
  util::SocketAddress node_addr;
  std::string node_role;
};

struct PlanError {
  std::string text;
  bool failed = false;
};

struct MeasurementRoutePlan {
  std::string route_fingerprint;
  std::optional<SelectedBundle> bundle;
  std::optional<DestinationContext> destination_context;
  std::optional<DirectTarget> direct_target;
  std::optional<PlanError> direct_error;
  std::optional<PlanError> overlay_error;
  std::vector<RouteSummary> route_summaries;
  EgressTexts egress;
  std::uint32_t destination_kind = 0;
};

// A routing error of the route provider: kind 0 to 5 and its display text.
struct RoutingError {
  std::uint8_t kind = 0;
  std::string text;
};

using RouteAnswer = routing::RouteAnswer;

struct MeasurementRouteQuery {
  routing::RouteRequest request;
  std::string request_id;
};

// The route provider as a measurement job uses it.
class MeasurementRouteSource {
 public:
  virtual ~MeasurementRouteSource() = default;
  // Applies its own 3 s limit.
  virtual boost::asio::awaitable<std::expected<RouteAnswer, RoutingError>> route_by_destination_pop(
      MeasurementRouteQuery query) = 0;
  virtual std::expected<MeasurementRoutePlan, std::string> destination_measurement_context(
      const RouteAnswer& answer, std::string_view destination_pop_id, state::RoutingTestOverrides overrides) = 0;
};

// Seconds x 1000 + nanoseconds / 1000000, saturating.
std::uint64_t whole_millis(const util::Duration& d);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

struct TickHint {
  bool has_profile = false;
  double tick_interval_ms = 15.625;
};

// The overlay destination probe over the selected bundle's routes.
class OverlayDestinationProbe {
 public:
  virtual ~OverlayDestinationProbe() = default;
  // Counts the run's outcomes on the manual_overlay surface.
  virtual boost::asio::awaitable<ProbeLegResult> run_overlay_destination_probe(const SelectedBundle& bundle,
                                                                               TickHint hint,
                                                                               probe_runtime::ProbeSchedule schedule) = 0;
};

}  // namespace tolv::probe_runners
