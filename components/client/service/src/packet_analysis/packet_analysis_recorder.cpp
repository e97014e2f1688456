/*
 * Keeps the recorder's list of packet captures in line with its desktop identity, policy mode and
 * revision, and closed flag, and binds one capture to the current traffic session. Identity and
 * policy changes and disabling all end in reconcile_captures, which discards unbound captures that
 * no longer match, drops ones nothing else holds, rebuilds the ready queue when needed, tops up
 * spare observation queues and pre-creates captures until the ready count reaches
 * kReadyQueueCapacity. A session start takes a spare queue and reuses the flow's claimed capture,
 * claims a ready one, or creates one; the first confirmation answer then moves the capture from
 * recording to export or to discard. Captures are shared with other holders, so changes to them go
 * through their atomic fields.
 */
#include "packet_analysis/packet_analysis_recorder.hpp"

#include <algorithm>

namespace tolv::packet_analysis {

namespace {

bool unbound(const PacketCapture& capture) { return !capture.bound(); }
bool discarded(const PacketCapture& capture) { return capture.state.load() == kCaptureDiscarded; }

// Dereferences the identity, so callers check it first; both clock anchors are taken at creation,
// and the capture joins the list that reconcile_captures manages.
std::shared_ptr<PacketCapture> create_capture(PacketAnalysisRecorder& recorder, const rt::Clock& clock) {
  auto capture = new_packet_capture(CaptureOrigin{.identity = *recorder.identity,
                                                  .producer_id = recorder.producer_id,
                                                  .policy_revision = recorder.policy_revision,
                                                  .monotonic_anchor = clock.now(),
                                                  .utc_anchor = clock.wall_now()},
                                    recorder.startup_history);
  recorder.captures.push_back(capture);
  return capture;
}

// The capture is only marked closed; it stays in the list until a later reconcile pass drops it.
void close_current_session(PacketAnalysisRecorder& recorder) {
  if (recorder.current_session && recorder.current_session->capture) {
    recorder.current_session->capture->closed.store(1, std::memory_order_release);
  }
  recorder.current_session.reset();
}

}  // namespace

// All must hold: not stopped, an identity present and equal to the capture's, policy enabled, and
// the capture made under the current revision.
bool PacketAnalysisRecorder::matches(const PacketCapture& capture) const {
  return !capture.stopped() && identity && capture.identity() == *identity && mode == kModeEnabled &&
         capture.policy_revision() == policy_revision;
}

void reconcile_captures(PacketAnalysisRecorder& recorder, const rt::Clock& clock) {
  // 1.
  bool any_unbound = false;
  bool any_mismatch = false;
  for (const auto& capture : recorder.captures) {
    // Only unbound captures not yet discarded can be sitting in the ready queue.
    if (!unbound(*capture) || discarded(*capture)) continue;
    any_unbound = true;
    if (!recorder.matches(*capture)) any_mismatch = true;
  }
  bool refill = false;
  // A stale capture may sit in the ready queue, so the queue is emptied entirely and refilled in
  // step 4 with what still matches.
  if (any_unbound && (recorder.closed || !recorder.identity || any_mismatch)) {
    while (recorder.ready_queue->pop()) {
    }
    refill = true;
  }
  // 2.
  for (const auto& capture : recorder.captures) {
    // Every unbound capture fails to match once the recorder is closed, has no identity, or leaves
    // enabled mode.
    if (unbound(*capture) && (recorder.closed || !recorder.matches(*capture))) {
      capture->state.store(kCaptureDiscarded, std::memory_order_release);
    }
  }
  // 3.
  std::erase_if(recorder.captures, [](const std::shared_ptr<PacketCapture>& capture) {
    // A use count of one means only this list holds the capture, so no ready queue entry or
    // session still refers to it; others wait for a later pass.
    return discarded(*capture) && !capture->claimed() && capture.use_count() == 1;
  });
  // 4.
  if (refill && !recorder.closed) {
    for (const auto& capture : recorder.captures) {
      // A push into a full queue is ignored; that capture stays in the list and counts as waiting
      // in step 5.
      if (unbound(*capture) && !capture->claimed() && recorder.matches(*capture)) {
        (void)recorder.ready_queue->push(capture);
      }
    }
  }
  // 5.
  if (recorder.closed || recorder.mode != kModeEnabled || !recorder.identity) return;
  if (!recorder.startup_history) recorder.startup_history = std::make_shared<StartupHistory>(kStartupHistoryCapacity);
  const auto with_queue = static_cast<std::size_t>(std::count_if(
      recorder.captures.begin(), recorder.captures.end(), [](const auto& capture) { return capture->has_queue(); }));
  // Queues held by captures count toward the minimum, so spares are created only for the
  // shortfall.
  while (with_queue + recorder.spare_queues.size() < kMinObservationQueues) {
    recorder.spare_queues.push_back(std::make_unique<ObservationQueue>(kObservationQueueCapacity));
  }
  auto waiting = static_cast<std::size_t>(
      std::count_if(recorder.captures.begin(), recorder.captures.end(),
                    [](const auto& capture) { return unbound(*capture) && !discarded(*capture); }));
  // Creates one capture per missing ready slot; for example, with two waiting and a capacity of
  // four, two are created and pushed.
  for (; waiting < kReadyQueueCapacity; ++waiting) {
    auto capture = create_capture(recorder, clock);
    (void)recorder.ready_queue->push(capture);
  }
}

bool apply_packet_analysis_policy(PacketAnalysisRecorder& recorder, const std::optional<PacketAnalysisIdentity>& from,
                                  const std::optional<PacketAnalysisPolicyUpdate>& policy, const rt::Clock& clock) {
  // Ignored unless the sender's identity is present and equal to the recorder's.
  if (!policy || !from || !recorder.identity || *from != *recorder.identity) return false;
  // Equal revisions count as forward, so re-sending the current policy is accepted.
  const bool forward = policy->revision >= recorder.policy_revision && policy->global_revision >= recorder.global_revision;
  // In no-policy mode any revision is accepted; for example, after an identity change a policy at
  // revision 4 applies even if revision 5 was stored before.
  if (recorder.mode != kModeNoPolicy && !forward) return false;
  recorder.mode = policy->enabled ? kModeEnabled : kModeDisabled;
  recorder.policy_revision = policy->revision;
  recorder.global_revision = policy->global_revision;
  reconcile_captures(recorder, clock);
  return true;
}

bool set_desktop_user(PacketAnalysisRecorder& recorder, const std::optional<PacketAnalysisIdentity>& identity,
                      const rt::Clock& clock) {
  // The same identity, or none again, changes nothing and reports false.
  if (identity == recorder.identity) return false;
  if (recorder.current_session && recorder.current_session->capture) {
    PacketCapture& capture = *recorder.current_session->capture;
    // The running session's capture is flagged instead of closed; its session entry is kept.
    capture.abandoned.store(1, std::memory_order_release);
    capture.identity_unavailable.fetch_add(1);
  }
  recorder.identity = identity;
  // Without a policy nothing matches, so the reconcile below discards every unbound capture and
  // creates none until a policy arrives.
  recorder.mode = kModeNoPolicy;
  reconcile_captures(recorder, clock);
  return true;
}

std::shared_ptr<PacketCapture> start_session_capture(PacketAnalysisRecorder& recorder, const std::string& session_id,
                                                     const std::shared_ptr<PacketCapture>& flow_capture,
                                                     std::uint64_t a, std::uint64_t b, const rt::Clock& clock) {
  // 1.
  if (recorder.current_session) {
    // Starting the same session again returns its capture, which may be null, without taking
    // another queue.
    if (recorder.current_session->traffic_session_id == session_id) return recorder.current_session->capture;
    close_current_session(recorder);
  }
  std::shared_ptr<PacketCapture> capture;
  // 2.
  if (!recorder.closed && recorder.mode == kModeEnabled && !recorder.spare_queues.empty()) {
    // 3.
    std::unique_ptr<ObservationQueue> spare = std::move(recorder.spare_queues.back());
    recorder.spare_queues.pop_back();
    // The flow's capture is reused only if it is claimed, still unbound and running, made under
    // the current identity and revision, and still in the recorder's list.
    const bool reusable = flow_capture && unbound(*flow_capture) && !flow_capture->stopped() &&
                          flow_capture->claimed() && recorder.identity &&
                          flow_capture->identity() == *recorder.identity &&
                          flow_capture->policy_revision() == recorder.policy_revision &&
                          std::find(recorder.captures.begin(), recorder.captures.end(), flow_capture) !=
                              recorder.captures.end();
    if (reusable) {
      capture = flow_capture;
      // A reused capture adds b to its count, while a claimed or newly created one has it set to
      // a.
      capture->identity_unavailable.fetch_add(b);
    } else {
      // Claims at the current time; when the ready queue yields nothing, a capture is created and
      // claimed directly.
      capture = claim_capture(*recorder.ready_queue, clock.now());
      if (!capture && recorder.identity && recorder.startup_history) {
        capture = create_capture(recorder, clock);
        capture->claim(0);
      }
      if (capture) capture->identity_unavailable.store(a);
    }
    // 4.
    if (capture) {
      capture->install_queue(spare);
      capture->install_traffic_session_id(session_id);
    }
    // A spare queue that no capture took goes back to the pool.
    if (spare && !capture) recorder.spare_queues.push_back(std::move(spare));
  }
  // 5.
  recorder.current_session = CurrentSessionCapture{
      .traffic_session_id = session_id,
      .identity = recorder.identity,
      .policy = PacketAnalysisPolicySnapshot{recorder.policy_revision, recorder.global_revision, recorder.mode},
      .capture = capture};
  return capture;
}

void end_session_capture(PacketAnalysisRecorder& recorder, std::string_view session_id) {
  // An end for any other session id is ignored.
  if (recorder.current_session && recorder.current_session->traffic_session_id == session_id) {
    close_current_session(recorder);
  }
}

void confirm_session_capture(PacketAnalysisRecorder& recorder, const std::optional<PacketAnalysisIdentity>& from,
                             std::string_view session_id, std::uint64_t revision, std::optional<bool> enabled) {
  // The answer must come from the recorder's current identity, for the current session and the
  // identity it started under.
  if (!from || recorder.identity != from || !recorder.current_session) return;
  const CurrentSessionCapture& session = *recorder.current_session;
  if (session.traffic_session_id != session_id || session.identity != from) return;
  if (!session.capture || session.capture->closed.load(std::memory_order_acquire) != 0) return;
  // The answer is held against the stored policy (the one the upsert reported).
  const bool confirmed = enabled.value_or(false) && recorder.mode == kModeEnabled && revision == recorder.policy_revision;
  std::uint8_t undecided = kCaptureRecording;
  // Succeeds only from the recording state, so the first answer decides and a capture already
  // exported or discarded is left alone.
  session.capture->state.compare_exchange_strong(undecided, confirmed ? kCaptureExport : kCaptureDiscarded,
                                                 std::memory_order_acq_rel);
}

std::optional<PacketAnalysisPolicySnapshot> session_packet_analysis(const PacketAnalysisRecorder& recorder,
                                                                    std::string_view session_id) {
  if (!recorder.current_session || recorder.current_session->traffic_session_id != session_id) return std::nullopt;
  // A session started under a different identity reports nothing, since an identity change leaves
  // the session entry in place.
  if (recorder.current_session->identity != recorder.identity) return std::nullopt;
  return recorder.current_session->policy;
}

void close_packet_analysis(PacketAnalysisRecorder& recorder) {
  close_current_session(recorder);
  for (const auto& capture : recorder.captures) {
    // Unbound captures are closed; bound ones are not touched here.
    if (unbound(*capture)) capture->closed.store(1, std::memory_order_release);
  }
}

void disable_packet_analysis(PacketAnalysisRecorder& recorder, const rt::Clock& clock) {
  // Nothing in this file clears the flag again, so creation and refill stay off from here on.
  recorder.closed = true;
  for (const auto& capture : recorder.captures) capture->state.store(kCaptureDiscarded, std::memory_order_release);
  // Everything is already discarded, so this pass removes what no one else holds and returns
  // before creating anything.
  reconcile_captures(recorder, clock);
}

}  // namespace tolv::packet_analysis
