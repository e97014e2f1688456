#pragma once

// The record of one user-started measurement job and the writes that move it
// through its states. The record lives in a watch cell that the job cache and
// the job's task both publish into; every write copies the current record,
// changes the copy and swaps it in whole, so readers always see a complete
// record. Only the job's own task writes once the job runs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/measurement/probe_measurement_store.hpp"
#include "probe_runners/manual_measurement/route_plan.hpp"
#include "rt/clock.hpp"
#include "rt/watch.hpp"
#include "state/control/measurement_request.hpp"
#include "state/probing/probe_results.hpp"
#include "state/routes/route_store.hpp"
#include "state/routes/routes.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::probe_runners {

enum class MeasurementJobState : std::uint8_t {
  Pending = 0,
  RouteRequesting = 1,
  Probing = 2,
  CompleteFresh = 3,
  Failed = 4,
  Expired = 5,
};
std::string_view job_state_name(MeasurementJobState state);
inline bool job_unfinished(MeasurementJobState state) {
  return state == MeasurementJobState::Pending || state == MeasurementJobState::RouteRequesting ||
         state == MeasurementJobState::Probing;
}

enum class OverlayOutcome : std::uint8_t { Unspecified = 0, Complete = 1, NotServiceable = 2, Failed = 3 };
std::string_view overlay_outcome_name(OverlayOutcome outcome);

using DirectProbeSnapshot = state::ProbeResultRecord;
using SelectionExplanation = state::DecisionRecord;

struct MeasurementJobSnapshot {
  // Overlay section.
  std::optional<double> rtt_ewma_ms;
  std::optional<double> jitter_ewma_ms;
  std::optional<QualityBlock> quality;
  std::optional<DirectProbeSnapshot> direct;
  std::optional<SelectionExplanation> explanation;
  std::string job_id;
  std::string destination_pop_id;
  std::string game_id;
  std::string provider;
  std::vector<RouteSummary> route_summaries;
  std::string error;
  EgressTexts egress;
  std::uint32_t route_status = 2;  // 1: the plan has a bundle
  std::uint32_t route_progress = 0;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::uint64_t completed_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  double round_trip_loss_pct = 0.0;
  double weird_event_pct = 0.0;
  std::uint32_t selected_transport = 0;
  std::uint32_t sample_count = 0;
  OverlayOutcome overlay_outcome = OverlayOutcome::Unspecified;
  MeasurementJobState state = MeasurementJobState::Pending;
};

// The job's cell. The cache and the job's task each hold a handle; the
// channel closes for its subscribers once both are gone.
struct JobCell {
  explicit JobCell(MeasurementJobSnapshot initial);
  rt::watch::Sender<MeasurementJobSnapshot> channel;
  // Wall-clock time of every update.
  std::shared_ptr<const rt::Clock> clock;
};
using JobHandle = std::shared_ptr<JobCell>;
JobHandle new_job_cell(MeasurementJobSnapshot initial, std::shared_ptr<const rt::Clock> clock);

// Wall-clock Unix milliseconds, 0 before 1970.
std::uint64_t now_unix_ms(const rt::Clock& clock);

MeasurementJobSnapshot new_job_record(const std::string& destination_pop_id, const std::string& game_id,
                                      const std::string& provider, std::uint64_t now_ms);
// The same identity and times, carrying the measurement of `earlier`.
MeasurementJobSnapshot new_job_record_from(const std::string& destination_pop_id, const std::string& game_id,
                                           const std::string& provider, std::uint64_t now_ms,
                                           const MeasurementJobSnapshot& earlier);
// 1 when the plan has a bundle, 2 when it has none.
std::uint32_t apply_route_plan(MeasurementJobSnapshot& record, const MeasurementRoutePlan& plan,
                               std::optional<DirectProbeSnapshot> direct);

// Copy, change, swap in, wake every subscriber; returns the published record.
template <class Change>
MeasurementJobSnapshot publish_job_record(const JobCell& cell, Change&& change) {
  MeasurementJobSnapshot next = cell.channel.borrow();
  std::forward<Change>(change)(next);
  next.updated_at_ms = now_unix_ms(*cell.clock);
  cell.channel.send(next);
  return next;
}

MeasurementJobSnapshot mark_measurement_job_started(const JobCell& cell);
MeasurementJobSnapshot set_measurement_job_route(const JobCell& cell, std::optional<DirectProbeSnapshot> direct,
                                                 const MeasurementRoutePlan& plan);
MeasurementJobSnapshot fail_measurement_job(const JobCell& cell, OverlayOutcome outcome,
                                            std::optional<DirectProbeSnapshot> direct, std::string_view text,
                                            std::optional<SelectionExplanation> explanation);
// The fixed-text entry.
MeasurementJobSnapshot fail_measurement_job(const JobCell& cell, OverlayOutcome outcome,
                                            std::optional<DirectProbeSnapshot> direct, std::string_view text);

// ---- leg outcomes ------------------------------------------------------------

struct DirectLegOutcome {
  enum class Kind : std::uint8_t { Completed, Incomplete, TargetUnavailable };
  Kind kind = Kind::TargetUnavailable;
  DirectProbeSnapshot snapshot;  // Completed, Incomplete
  ProbeLegResult result;         // Completed, Incomplete
  std::string text;              // Incomplete: the message; TargetUnavailable: the reason
};

struct OverlayLegOutcome {
  enum class Kind : std::uint8_t { Completed, Incomplete, Unavailable };
  Kind kind = Kind::Unavailable;
  std::optional<ProbeLegResult> record;  // Completed; Incomplete when a run was made or skipped
  std::string text;                 // Incomplete, Unavailable
};

// Folds the terminal leg into the overlay leg's record and publishes the live
// overlay section.
ProbeLegResult compose_destination_result(const JobCell& cell, const DestinationContext& context,
                                          ProbeLegResult record, MonotonicInstant now);

// The job's final record, published; a failure when neither leg completed.
MeasurementJobSnapshot compose_measurement_result(const JobCell& cell, const state::MeasurementSettings& settings,
                                                  const OverlayLegOutcome& overlay, const DirectLegOutcome& direct,
                                                  const SelectionExplanation& explanation);

// The state store's acceptance of a job's result, under the runtime guard's
// read side: nothing when the run was replaced, the policy moved on or the
// route fingerprint no longer names the registered entry; else the composed
// record, published once on the measurement watch.
std::optional<MeasurementJobSnapshot> record_measurement_outcome(
    state::ClientCoreState& state, std::uint64_t runtime_identity, std::uint64_t policy_revision,
    const state::DecisionDestinationKey& key, SelectionExplanation explanation, const OverlayLegOutcome& overlay,
    const DirectLegOutcome& direct, const JobCell& cell, const state::MeasurementSettings& settings);

// Rounded to a tenth, halves away from zero; a rounded zero is +0.
double round_tenth(double value);

}  // namespace tolv::probe_runners
