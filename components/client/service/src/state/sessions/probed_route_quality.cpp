/*
 * Publishes one probe cycle's result for the active route, but only while the probed route's
 * fingerprint still matches the active route and the route episode is still open. A new sample is
 * folded into the session report and becomes the published record. Without one, the previously
 * published record is reused and only its path list is replaced. Each publication bumps the
 * quality generation watch.
 */
#include <utility>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "state/route_lookups.hpp"
#include "state/sessions/traffic_fields.hpp"
#include "state/sessions/traffic_session_store.hpp"

namespace tolv::state {

void TrafficSessionStore::record_probed_route_quality(const ActiveRouteProbeTarget& target,
                                                      std::uint64_t route_generation,
                                                      std::optional<ActiveRouteQuality> quality,
                                                      std::vector<IndividualPathQuality> paths,
                                                      std::uint64_t revision) {
  Fields& fields = *fields_;
  {
    // Held from the fingerprint check to the publication, so that the traffic
    // session cannot be finalized in between; the alternative-route switch
    // changes under the same mutex.
    auto registry = fields.registry.lock();
    if (registry.poisoned()) TOLV_WARN("tolv_service::state", "session registry lock poisoned recording probed quality");
    const auto active = active_route_.load();
    if (route_fingerprint(*active) != target.route_fingerprint) return;
    if (!registry->route_window_open(target.traffic_session_id, route_generation)) return;

    ActiveRouteQuality record;
    if (quality) {
      // The fold reads the sample before the move below empties it.
      registry->fold_session_sample(*active, *quality);
      record = std::move(*quality);
    } else {
      record = *fields.active_route_quality.load();
    }
    const std::uint64_t current_revision = fields.alternative_route_probe_revision.load(std::memory_order_acquire);
    // Unselected paths show only if the cycle ran with probing on (odd revision) and the revision
    // has not moved since. A cycle started at an odd revision that finishes after an off-and-on
    // toggle publishes selected paths only.
    const bool alternatives_shown = (revision & 1) != 0 && revision == current_revision;
    auto* published = record.mutable_individual_paths();
    // With no new sample, the copied record still holds the previous cycle's paths. Clearing first
    // keeps them from accumulating.
    published->Clear();
    for (IndividualPathQuality& path : paths) {
      if (alternatives_shown || path.selected()) *published->Add() = std::move(path);
    }
    fields.active_route_quality.store(std::move(record));
    bump_watch_counter(fields.active_route_quality_generation);
  }
}

}  // namespace tolv::state
