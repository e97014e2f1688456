#pragma once

// Types around the active route: the record itself and its companions (the
// session-telemetry messages, declared here only) and the hook through which
// the data plane takes part in a publication without the store depending on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/net.hpp"

namespace corvan::client::session_telemetry::v1 {
class ActiveRoute;
class ActiveRouteQuality;
class ClientPacketAccountingMetrics;
class CurrentCopyPlan;
class DelayedForwardSendLateness;
class IndividualPathQuality;
class PacketMetrics;
class SessionOriginContext;
class TrafficSessionSnapshot;
}  // namespace corvan::client::session_telemetry::v1

namespace tolv::state {

struct ActiveRouteProbeTarget;  // route_lookups.hpp

// The record of how the current game traffic travels (WatchActiveRoute).
using ActiveRoute = ::corvan::client::session_telemetry::v1::ActiveRoute;
// `ActiveRoute::state` values.
inline constexpr std::int32_t kActiveRouteWaiting = 1;
inline constexpr std::int32_t kActiveRouteOverlay = 2;
inline constexpr std::int32_t kActiveRouteDirect = 3;
using IndividualPathQuality = ::corvan::client::session_telemetry::v1::IndividualPathQuality;
using ActiveRouteQuality = ::corvan::client::session_telemetry::v1::ActiveRouteQuality;
using PacketAccounting = ::corvan::client::session_telemetry::v1::ClientPacketAccountingMetrics;
using CurrentCopyPlan = ::corvan::client::session_telemetry::v1::CurrentCopyPlan;
using DelayedForwardSendLateness = ::corvan::client::session_telemetry::v1::DelayedForwardSendLateness;
using PacketMetrics = ::corvan::client::session_telemetry::v1::PacketMetrics;
using SessionOriginContext = ::corvan::client::session_telemetry::v1::SessionOriginContext;
using TrafficSessionSnapshot = ::corvan::client::session_telemetry::v1::TrafficSessionSnapshot;
using TrafficSessionSnapshotRef = std::shared_ptr<const TrafficSessionSnapshot>;

// "unspecified", "waiting", "overlay", "direct" ("unspecified" for any other value).
std::string_view active_route_state_name(std::int32_t state);
// Transport of a record by its state: "overlay", "direct", else "none".
std::string_view active_route_transport_name(std::int32_t state);

// The delayed-send lateness recorder of one traffic session; the data plane
// provides it through a factory so the store only opens, closes and reads it.
class LatenessRecorder {
 public:
  virtual ~LatenessRecorder() = default;
  virtual const std::string& traffic_session_id() const = 0;
  virtual const util::SocketAddress& game_server() const = 0;
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // How late a delayed overlay probe copy left (its own histogram).
  virtual void record_probe_copy_lateness(std::chrono::nanoseconds lateness) = 0;
  // The data plane's delayed loss-mitigation copies: how late one left, one
  // whose send failed, one the outbound scheduler had no room for.
  virtual void record_data_plane_copy_lateness(std::chrono::nanoseconds lateness) = 0;
  virtual void record_send_failure() = 0;
  virtual void record_schedule_refusal() = 0;
  // Folds what is queued and summarises it.
  virtual DelayedForwardSendLateness summary() = 0;
  // The same summary written over every field of `out`, in the storage `out`
  // already holds.
  virtual void summary_into(DelayedForwardSendLateness& out);
};
using LatenessRecorderRef = std::shared_ptr<LatenessRecorder>;
using LatenessRecorderFactory =
    std::function<LatenessRecorderRef(const std::string& traffic_session_id, const util::SocketAddress& game_server)>;

// The destination entry of a route promoted to direct.
struct DirectRouteDestination {
  std::string destination_pop_id;
  std::uint32_t destination_kind = 0;
  std::uint32_t direct_reason = 0;
  std::uint32_t route_fallback_reason = 0;
};

// The location record session telemetry hands over for a traffic session.
struct SessionLocation {
  std::string country;
  std::string region;
  std::string city;
  std::string isp_name;
};

// `traffic_session_ended` carries the finalized records.
inline constexpr std::size_t kTrafficSessionEndedCapacity = 16;

}  // namespace tolv::state
