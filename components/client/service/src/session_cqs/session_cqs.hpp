#pragma once

// The connection-quality score (CQS) of one path of a traffic session, folded
// from the outcomes of the logical probes the active-route quality prober
// sends on that path. Consecutive sequence numbers are taken to be sent one
// reference interval apart.
//
// A fold puts outcomes back into sequence order (a reorder buffer that lets
// stragglers in until a sequence 768 above them is seen), cuts the sequence
// into blocks at every break, lays the deliveries on a virtual timeline to find
// the longest completed delivery gap and the gap still open, and records the
// endpoint RTTs in an HDR histogram. Its whole-fold score goes through
// score_probe_features. A fold may carry match windows: 10-second windows
// scored on their own and aggregated at the end of a Counter-Strike 2 session
// into the mean of all windows averaged with the mean of the worst five
// percent. A window's evidence is again a fold, without windows.
//
// Folds belong to the session report and are changed only under its lock; they
// log nothing but the scoring failure (target tolv_service::session_cqs).
// Outcomes fold without allocating once the buffers have grown to their
// working size.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/measurement/hdr_histogram.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "networking/connection-quality/score.hpp"

namespace tolv::session_cqs {

namespace pb = ::corvan::client::session_telemetry::v1;
namespace api = ::tolv::api::v1;

// The probe interval of the session folds.
inline constexpr double kSessionReferenceIntervalMs = 15.625;
inline constexpr std::uint64_t kCqsWindowMs = 10'000;
// Outcomes held for stragglers: one is released once a sequence this far
// above it was handed in, and fewer than kMaxHeldCqsOutcomes stay held.
inline constexpr std::uint64_t kReorderReleaseDistance = 768;
inline constexpr std::size_t kMaxHeldCqsOutcomes = 1024;
// A delivery completes once the virtual send time is this far past it.
inline constexpr double kDeliveryCompletionMs = 10'000.0;
// Endpoint RTTs in microseconds.
inline constexpr std::uint64_t kRttHistogramLowestUs = 1;
inline constexpr std::uint64_t kRttHistogramHighestUs = 10'000'000;
inline constexpr std::uint8_t kRttHistogramDigits = 3;

inline constexpr std::size_t kMaxCoverageMarkers = 4;
inline constexpr std::size_t kMaxWindowRecords = 8640;
inline constexpr std::size_t kScoreBuckets = 1001;  // tenths of a score, 0..1000
inline constexpr std::uint64_t kWindowProbesNeeded = 512;
inline constexpr std::uint64_t kShortWindowProbesNeeded = 64;

// A broken internal rule of the fold; ends the task that met it.
class CqsInvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

enum class CqsOutcomeKind : std::uint8_t {
  kDeliveredWithoutEndpointRtt = 0,  // the prober had no terminal estimate
  kDelivered = 1,
  kTimedOut = 2,
};

// One logical probe's outcome as the prober hands it in.
struct CqsProbeOutcome {
  CqsOutcomeKind kind = CqsOutcomeKind::kTimedOut;
  // Delivered: the endpoint round trip in ms (on the overlay path the overlay
  // round trip plus the terminal estimate). Timed out: how long the probe had
  // been outstanding when it was declared lost.
  double endpoint_value_ms = 0.0;
  // Delivered (either kind): the measured round trip on the logical path.
  double round_trip_ms = 0.0;
};

// An outcome waiting in the reorder buffer.
struct HeldCqsOutcome {
  std::uint64_t sequence = 0;  // 0: the slot is free
  std::uint64_t window = 0;
  CqsProbeOutcome outcome;
};

// Held outcomes addressed by sequence modulo the slot count. Every held
// sequence lies within kReorderReleaseDistance of the highest one handed in,
// so two held outcomes never share a slot.
struct CqsReorderBuffer {
  std::vector<HeldCqsOutcome> slots;
  std::size_t held = 0;
  std::uint64_t floor = 0;  // no held sequence lies below it
};

// Virtual delivery times not yet completed, ascending. Completed times leave
// from the front by moving `head`; the storage is compacted, never shrunk.
class DeliveryTimes {
 public:
  DeliveryTimes();
  bool empty() const { return head_ == times_.size(); }
  std::size_t size() const { return times_.size() - head_; }
  double front() const { return times_[head_]; }
  void pop_front();
  // After every element equal to `value`.
  void insert(double value);
  const double* begin() const { return times_.data() + head_; }
  const double* end() const { return times_.data() + times_.size(); }
  void clear();

 private:
  std::vector<double> times_;
  std::size_t head_ = 0;
};

struct LastDelivery {
  std::uint64_t sequence = 0;
  double round_trip_ms = 0.0;
};

class CqsMatchWindows;

struct SessionCqsFold {
  // Use new_session_cqs_fold.
  SessionCqsFold(double reference_interval_ms, bool with_windows);
  ~SessionCqsFold();
  SessionCqsFold(SessionCqsFold&&) noexcept;
  SessionCqsFold& operator=(SessionCqsFold&&) noexcept;

  // Order: the probe flow generation followed, the last sequence processed in
  // order, the first sequence of the current block, the highest handed in.
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> last_sequence;
  std::optional<std::uint64_t> block_start;
  std::uint64_t highest_sequence = 0;
  CqsReorderBuffer reorder;
  // Timeline, in ms of virtual time within a block.
  DeliveryTimes delivery_times;
  std::optional<double> last_completed_delivery;
  std::optional<double> max_completed_gap;
  std::optional<LastDelivery> last_delivery;
  std::optional<double> ongoing_gap;
  measurement::HdrHistogram rtt_histogram;
  // Counters, saturating.
  std::uint64_t finalized = 0;
  std::uint64_t successful = 0;
  std::uint32_t consecutive_missing = 0;
  std::uint32_t max_consecutive_missing = 0;
  // Sticky.
  bool missing_endpoint_rtt = false;
  bool ordering_lost = false;
  std::string game_or_process;
  double reference_interval_ms = kSessionReferenceIntervalMs;
  std::unique_ptr<CqsMatchWindows> windows;
};

SessionCqsFold new_session_cqs_fold(double reference_interval_ms, bool with_windows);
// Empties a fold without windows as new_session_cqs_fold leaves it, keeping
// its memory.
void reset_session_cqs_fold(SessionCqsFold& fold);

// Folds one outcome. `window` is the outcome's match-window index.
void fold_cqs_outcome(SessionCqsFold& fold, std::uint64_t generation, std::uint64_t sequence, std::uint64_t window,
                      std::string_view game_or_process, const CqsProbeOutcome& outcome);
// Processes every held outcome and completes the delivery timeline.
void flush_cqs_fold(SessionCqsFold& fold);

struct CompletedFoldScore {
  pb::ProbeCqsResult cqs;
  std::uint64_t finalized = 0;
  std::uint64_t successful = 0;
};

// The whole fold's score, flushed first; none when its evidence is spoilt,
// it has no RTT, or the name has no profile. A scoring error is logged.
std::optional<CompletedFoldScore> score_completed_session(SessionCqsFold& fold, std::string_view game_or_process);
// The same score as the scorer's figures (a window's score needs no more).
std::optional<connection_quality::QualityScore> completed_session_quality(SessionCqsFold& fold,
                                                                          std::string_view game_or_process);
// Whether a window with a single delivery would score zero even with the best
// delivery gap (which one delivery cannot show).
bool single_delivery_scores_zero(const SessionCqsFold& fold, std::string_view game_or_process);

// ---------------------------------------------------------------------------
// Match windows

enum class CqsWindowStatus : std::uint8_t {
  kScored,
  kAllTimeouts,
  kSingleDeliveryZeroBound,
  kOmittedShortWindow,
  kInsufficientCoverage,
  kOrderingLost,
  kMissingEndpointRtt,
  kUnavailable,
};
std::string_view cqs_window_status_text(CqsWindowStatus status);

// Window `window` was eligible for only `covered_ms`.
struct CoverageMarker {
  std::uint64_t window = 0;
  std::uint64_t covered_ms = 0;
};
// ceil(covered_ms * 256 / 5000); a marker below 64 (at most 1230 ms) is short.
std::uint64_t expected_probe_count(std::uint64_t covered_ms);

// What a closed window says about itself; becomes a SessionCqsWindow when taken.
struct CqsWindowRecord {
  std::uint64_t window_index = 0;
  std::uint64_t eligible_duration_ms = 0;
  std::uint64_t finalized = 0;
  std::uint64_t successful = 0;
  std::optional<double> rtt_p50_ms;
  std::optional<double> rtt_p95_ms;
  std::optional<double> rtt_p99_ms;
  std::optional<double> loss_fraction;
  std::uint64_t max_consecutive_missing = 0;
  std::optional<double> max_completed_gap_ms;
  std::optional<double> ongoing_gap_ms;
  std::optional<double> score;
  CqsWindowStatus status = CqsWindowStatus::kUnavailable;
  std::uint64_t start_offset_ms = 0;
  std::uint64_t end_offset_ms = 0;
};

class CqsMatchWindows {
 public:
  explicit CqsMatchWindows(double reference_interval_ms);

  std::optional<double> worst_window_mean;
  std::optional<std::uint64_t> current_window;
  // The current window's evidence while `accumulator_open`; kept between
  // windows so that a new window reuses its memory.
  std::unique_ptr<SessionCqsFold> accumulator;
  bool accumulator_open = false;
  std::optional<std::uint64_t> duration_override;
  std::optional<std::uint64_t> last_dropped_marker;
  std::array<CoverageMarker, kMaxCoverageMarkers> markers{};  // oldest first
  std::size_t marker_count = 0;
  unsigned __int128 score_sum = 0;
  std::array<std::uint64_t, kScoreBuckets> score_buckets{};
  std::uint64_t included_total = 0;
  std::vector<CqsWindowRecord> records;
  double reference_interval_ms = kSessionReferenceIntervalMs;
  bool windows_truncated = false;
  bool window_evidence_incomplete = false;
};

// Hands the processed sequence `sequence` of window `window` to its window
// (the fold calls it for every sequence it processes in order).
void route_cqs_window_outcome(SessionCqsFold& fold, std::uint64_t sequence, std::uint64_t window,
                              const CqsProbeOutcome& outcome);
// Window `window` was eligible for `covered_ms` only.
void note_window_coverage(SessionCqsFold& fold, std::uint64_t window, std::uint64_t covered_ms);
void close_cqs_window(CqsMatchWindows& windows, bool short_allowed, std::string_view game_or_process);
// The path's completed CQS at the end of its session, `end_window` being the
// window the session ends in; none when the fold's evidence is spoilt or there
// is nothing to say.
std::optional<pb::CompletedSessionCqs> complete_session_cqs(SessionCqsFold& fold, std::string_view game_or_process,
                                                            std::uint64_t end_window);

// Read-outs. The all-window mean exists only once a window was included.
std::optional<double> all_window_mean(const CqsMatchWindows& windows);
bool window_evidence_complete(const SessionCqsFold& fold);
// Moves the window records out as messages (transport unspecified, no times).
std::vector<api::SessionCqsWindow> take_window_records(CqsMatchWindows& windows);

}  // namespace tolv::session_cqs
