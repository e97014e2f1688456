#pragma once

// The bookkeeping of one probed path of the active route (the direct path,
// the overlay path, or one route of an overlay flow): sends, replies and
// timeouts, the newest 320 outcomes, RTT and jitter averages, and the path's
// quality metric with its connection-quality inputs and score. One task owns a
// path state; a route's record shares one behind its own lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "client/measurement/ewma.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "networking/overlay-protocol/sequence_window.hpp"
#include "networking/probe-runtime/flow.hpp"
#include "probe_observability/probe_outcome_counters.hpp"

namespace tolv::rt {
class Clock;
}  // namespace tolv::rt

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::probe_runners::active_route_quality {

namespace pb = ::corvan::client::session_telemetry::v1;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kOutcomeWindow = 320;
inline constexpr std::chrono::milliseconds kResponseTimeout{200};
inline constexpr double kTimeoutMs = 200.0;
inline constexpr double kReferenceIntervalMs = 15.625;
inline constexpr std::uint32_t kEvaluationOutcomes = 64;

enum class PathKind : std::uint8_t { Direct = 0, Overlay = 1 };

// The loss-mitigation setting a probe was sent under.
struct SendSetting {
  bool present = false;
  std::uint64_t word = 0;
  std::uint32_t revision = 0;
  friend bool operator==(const SendSetting&, const SendSetting&) = default;
};

// What a probe loop hands its owner: an attempt it started, or one outcome of
// the transport passed on unchanged.
struct AttemptStarted {
  std::uint64_t seq = 0;
  Instant started_at{};
  std::optional<Instant> last_send;
};
struct ActiveProbeEvent {
  std::variant<AttemptStarted, probe_runtime::FlowEvent> kind;
};

// Who a path's samples belong to in the session report.
struct ProbeTelemetry {
  std::string traffic_session_id;
  std::string game;
  std::shared_ptr<state::ClientCoreState> state;
  std::uint64_t generation = 0;
  std::uint32_t destination_kind = 0;
  PathKind path = PathKind::Overlay;
};

struct OutcomeSlot {
  std::optional<double> rtt_ms;
  std::optional<double> waited_ms;
  std::uint64_t seq = 0;
  bool delivered = false;
};
struct DeliverySlot {
  std::uint64_t seq = 0;
  std::uint8_t delivered = 0;
  std::uint8_t weird = 0;
};

struct LatestReply {
  std::uint64_t seq = 0;
  std::optional<Instant> valid_until;
  std::uint16_t terminal_tenths = 0;
};

struct PendingProbe {
  Instant deadline{};
  Instant sent_at{};
  SendSetting setting;
};

// What a reply without a round-trip time stands for.
enum class ReplyStatus : std::uint8_t { Late = 0, Duplicate = 1, Failure = 2 };

class ActiveRouteProbeState {
 public:
  ActiveRouteProbeState(std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters,
                        probe_observability::ProbeSurface surface, std::shared_ptr<const rt::Clock> clock);

  void attach_telemetry(ProbeTelemetry telemetry) { telemetry_ = std::move(telemetry); }
  const std::optional<ProbeTelemetry>& telemetry() const { return telemetry_; }

  // A probe left at `sent_at`; it times out 200 ms later.
  void record_sent(std::uint64_t seq, Instant sent_at, SendSetting setting);
  // The first reply of a probe the state has sent (weird when it timed out already).
  void record_reply(std::uint64_t seq, std::chrono::nanoseconds rtt,
                    const std::optional<probe_runtime::TerminalMeasurement>& terminal);
  void record_reply_without_rtt(std::uint64_t seq, ReplyStatus status, bool suppress_failure);
  // One copy outcome of a route of an overlay flow, which has no send record.
  void record_copy_reply(std::uint64_t seq, double rtt_ms);
  void record_copy_timeout(std::uint64_t seq);
  // Folds one loop event; `setting` is the copy-settings word at the fold.
  void fold_probe_event(const ActiveProbeEvent& event, std::uint64_t setting_word);
  // Times out every pending probe whose deadline is not after `now`.
  void expire_pending_probes(Instant now);

  // The plain metric (averages, percentages, counts) sampled at `sampled_at_ms`.
  pb::ActiveRouteQualityMetric plain_metric(std::uint64_t sampled_at_ms) const;
  // The plain metric with the score inputs and, for a game with a profile, its score.
  pb::ActiveRouteQualityMetric score_probe_path(std::uint64_t sampled_at_ms, std::string_view game,
                                                double terminal_ms) const;
  // By destination kind: scored for 2 and 3, plain for 0, and for 1 scored
  // only while the latest reply's terminal estimate is valid.
  pb::ActiveRouteQualityMetric summarize_probe_path(std::uint32_t destination_kind, std::string_view game,
                                                    std::uint64_t sampled_at_ms, Instant now) const;

  std::optional<Instant> earliest_deadline() const;
  std::size_t pending_count() const { return pending_.size(); }
  std::uint32_t outcomes_since_evaluation() const { return outcomes_since_evaluation_; }
  void reset_outcomes_since_evaluation() { outcomes_since_evaluation_ = 0; }
  std::uint32_t delivery_fill() const { return delivery_fill_; }
  const std::array<std::optional<SendSetting>, kOutcomeWindow>& send_settings() const { return send_settings_; }
  const measurement::Ewma& averages() const { return averages_; }
  const std::optional<LatestReply>& latest_reply() const { return latest_; }
  std::uint64_t next_sequence() const { return next_seq_; }

 private:
  void push_outcome(OutcomeSlot slot);
  void push_delivery(std::uint64_t seq, bool delivered, bool weird);
  void push_setting(std::optional<SendSetting> setting);
  void mark_weird(std::uint64_t seq);
  void fold_rtt(double rtt_ms);
  void count(void (probe_observability::ProbeOutcomeCounters::*add)(probe_observability::ProbeSurface,
                                                                    std::uint64_t));
  void note_outcome();
  void report_reply(std::uint64_t seq, Instant sent_at, double rtt_ms,
                    const std::optional<probe_runtime::TerminalMeasurement>& terminal);
  void report_timeout(std::uint64_t seq, Instant sent_at, double waited_ms);

  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters_;
  probe_observability::ProbeSurface surface_;
  std::shared_ptr<const rt::Clock> clock_;
  overlay_protocol::SequenceWindow reply_window_;
  std::map<std::uint64_t, PendingProbe> pending_;
  measurement::Ewma averages_;
  std::array<std::optional<OutcomeSlot>, kOutcomeWindow> outcomes_{};
  std::size_t outcome_cursor_ = 0;
  std::array<std::optional<DeliverySlot>, kOutcomeWindow> delivery_{};
  std::size_t delivery_cursor_ = 0;
  std::uint32_t delivery_fill_ = 0;
  std::array<std::optional<SendSetting>, kOutcomeWindow> send_settings_{};
  std::size_t setting_cursor_ = 0;
  std::optional<ProbeTelemetry> telemetry_;
  std::optional<LatestReply> latest_;
  std::uint64_t next_seq_ = 1;
  std::uint32_t outcomes_since_evaluation_ = 0;
};

// A route's outcome record, shared between the overlay flow that fills it and
// its readers: the route's path state under the record's lock, the active
// flag and the update bookkeeping.
struct RouteProbeRecord {
  struct Guarded {
    ActiveRouteProbeState state;
    bool active = false;
    std::uint32_t update_count = 0;  // saturating
    std::optional<Instant> last_update;
    std::uint64_t last_update_ms = 0;
  };
  explicit RouteProbeRecord(std::shared_ptr<const rt::Clock> clock);

  std::shared_ptr<const rt::Clock> clock;
  std::mutex lock;
  Guarded guarded;
};
using RouteProbeRecordRef = std::shared_ptr<RouteProbeRecord>;

// The route outcome recorder: copy i of every attempt goes to record i.
class RouteOutcomeRecorder {
 public:
  explicit RouteOutcomeRecorder(std::vector<RouteProbeRecordRef> records) : records_(std::move(records)) {}
  void operator()(const probe_runtime::CopyOutcome& observation) const { record_route_outcome(records_, observation); }
  static void record_route_outcome(const std::vector<RouteProbeRecordRef>& records,
                                   const probe_runtime::CopyOutcome& observation);
  const std::vector<RouteProbeRecordRef>& records() const { return records_; }

 private:
  std::vector<RouteProbeRecordRef> records_;
};

// Marks every record active and gives the recorder over them.
std::shared_ptr<const RouteOutcomeRecorder> activate_route_records(std::vector<RouteProbeRecordRef> records);

// Unix milliseconds of the clock; 0 before 1970.
std::uint64_t unix_ms(const rt::Clock& clock);

}  // namespace tolv::probe_runners::active_route_quality
