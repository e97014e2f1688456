/*
 * Carries overlay probes from opening to settlement. Opening checks the targets, sizes a pool of
 * copy records and reserves registry room for them. Each logical probe then plans its copies,
 * applies chaos loss and delay, encodes 64-byte requests and registers every copy with the
 * registry. Copies are written to the shared socket without blocking. Outcomes come back through a
 * result channel shared with the registry. The drive step polls that channel, socket writability,
 * copy deadlines and replan requests through one Select, and frees records as copies settle.
 */
#include "transport/probe/runtime_transport/overlay_transport.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>

#include "interceptor/asio_support.hpp"
#include "logging/log.hpp"
#include "networking/overlay-protocol/chaos_link.hpp"
#include "networking/overlay-protocol/probe_messages.hpp"
#include "state/client_core_state.hpp"
#include "transport/chaos_emulation.hpp"
#include "transport/probe/runtime_transport/log_target.hpp"
#include "util/invariant.hpp"

namespace tolv::runtime_transport {

namespace asio = boost::asio;
namespace op = overlay_protocol;
using probe_runtime::CopyOutcome;
using probe_runtime::CopyReplied;
using probe_runtime::CopySendFailed;
using probe_runtime::CopyTimedOut;
using probe_runtime::DriveQuiet;
using probe_runtime::DriveStep;
using probe_runtime::DriveWouldBlock;
using probe_runtime::FanoutStartEntry;
using probe_runtime::FlowEvent;
using probe_runtime::SendFailureDetails;

// One copy's lifecycle. A delayed copy goes Vacant, Scheduled, ReadyToSend, Sent. An undelayed
// copy starts at ReadyToSend, and a chaos-dropped copy goes straight to Sent. `deadline` is the
// send-by or reply-by instant for the current state.
struct OverlayTransport::CopyRecord {
  enum class State : std::uint8_t { Vacant, Scheduled, ReadyToSend, Sent };
  State state = State::Vacant;
  // The instant a Scheduled copy becomes due to send.
  std::optional<Instant> due;
  Instant deadline{};
  // When set, this is the send instant published in place of the real write time.
  std::optional<Instant> committed;
  Instant start{};           // Scheduled
  Instant reply_deadline{};  // Scheduled
  bool restamp = false;      // ReadyToSend
  util::SocketAddress target;
  LogicalSequence sequence = 0;
  std::optional<probe_runtime::SendPermit> permit;
  state::LatenessRecorderRef recorder;
  std::uint64_t copy_key = 0;
  std::array<std::uint8_t, 64> packet{};
  std::uint16_t copy_index = 0;
  bool send_attempted = false;
  // Shared with the copy's registry registration and guarded by its mutex. It is set only after a
  // full write.
  std::shared_ptr<overlay_probe::SendInstantCell> send_instant = std::make_shared<overlay_probe::SendInstantCell>();

  bool live() const { return state != State::Vacant; }
  // Start sets `deadline` equal to `due` for Scheduled copies, so in practice both agree until the
  // copy turns ReadyToSend.
  Instant earliest_deadline() const {
    return state == State::Scheduled && due && *due < deadline ? *due : deadline;
  }
};

namespace {

// Opening refuses copy counts at or above 2^60 as a capacity overflow.
constexpr std::uint64_t kCopyLimit = std::uint64_t{1} << 60;

ProbeTransportError transport_kind(ProbeTransportError::Kind k) { return ProbeTransportError{k}; }
ProbeFlowError flow_error(ProbeTransportError::Kind k) { return ProbeFlowError::transport_failed(transport_kind(k)); }

// Non-overlay targets yield 0, so two of them count as the same route in the mitigated check.
std::uint64_t route_id_of(const ProbeTarget& t) {
  const auto* o = std::get_if<OverlayTarget>(&t);
  return o ? o->route_id : 0;
}

}  // namespace

OverlayTransport::OverlayTransport(std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry,
                                   overlay_probe::RegistryReservation reservation, SharedUdpSocket socket,
                                   std::shared_ptr<state::ClientCoreState> state, probe_runtime::ProbeFlowFrame frame,
                                   std::vector<ProbeTarget> targets, std::size_t copies, std::size_t slots,
                                   OverlayOpening opening, std::shared_ptr<const rt::Clock> clock)
    : registry_(std::move(registry)),
      reservation_(std::move(reservation)),
      socket_(std::move(socket)),
      state_(std::move(state)),
      frame_(std::move(frame)),
      targets_(std::move(targets)),
      copy_mode_(opening.copy_mode),
      response_timeout_(opening.response_timeout),
      records_(copies),
      buffers_(targets_.size()),
      budget_(probe_runtime::new_send_budget(copies)),
      stamp_(opening.stamp),
      track_late_(opening.track_late),
      clock_(std::move(clock)),
      select_(socket_->get_executor()) {
  free_.reserve(copies);
  // Indices are pushed in descending order, so `back()` hands out index 0 first.
  for (std::size_t i = copies; i-- > 0;) free_.push_back(i);
  // The channel holds up to 2 × copies completions. When it is full, fail_copy reports
  // OverlayResultChannelUnavailable.
  auto [tx, rx] = rt::mpsc::channel<overlay_probe::OverlayCopyCompletion>(2 * copies);
  // Late-registration tracking gets room for `copies` entries only when track_late is on.
  shared_ = std::make_shared<overlay_probe::OverlayFlowShared>(slots, track_late_ ? copies : 0, std::move(tx));
  results_.emplace(std::move(rx));
  result_branch_ = select_.add(*results_);
  write_branch_ = select_.add(writable_.source());
  timer_branch_ = select_.add_deadline();
  // Branch order fixes the indices compared in step().
  replan_branch_ = select_.add(plan_.replan);
  // The earliest deadline moves later whenever a copy is settled.
  select_.follow_later_deadlines();
}

// Settled copies are already released, so only live records still hold registrations. Late ones go
// through the shared state.
OverlayTransport::~OverlayTransport() {
  for (const CopyRecord& r : records_) {
    if (r.live()) registry_->release_overlay_registration(r.copy_key);
  }
  registry_->release_late_overlay_registrations(*shared_);
}

std::expected<std::unique_ptr<OverlayTransport>, ProbeFlowError> open_overlay_probe_transport(
    std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry, SharedUdpSocket overlay_socket,
    std::shared_ptr<state::ClientCoreState> state, OverlayOpening opening, std::shared_ptr<const rt::Clock> clock) {
  using Kind = ProbeTransportError::Kind;
  std::vector<ProbeTarget> targets = std::move(opening.targets);
  // With one target, or two on the same route, the target is duplicated as a single path with
  // active index 0. Two distinct routes R1 and R2 become [R1, R2, R2], which gives three packet
  // buffers.
  if (opening.copy_mode.mode == OverlayCopyMode::Mode::Mitigated) {
    if (targets.empty() || targets.size() > 2) return std::unexpected(flow_error(Kind::WrongTargetKind));
    if (targets.size() == 1 || route_id_of(targets[0]) == route_id_of(targets[1])) {
      targets = {targets[0], targets[0]};
      opening.copy_mode.active_index = 0;
      opening.copy_mode.single_path = true;
    } else {
      targets = {targets[0], targets[1], targets[1]};
    }
  }
  const auto lifetime = attempt_lifetime(opening.response_timeout);
  // A response timeout that yields no attempt lifetime is refused as a capacity overflow.
  if (!lifetime) return std::unexpected(ProbeFlowError::of(ProbeFlowError::Kind::CapacityOverflow));
  const probe_runtime::ProbeFlowTiming timing{opening.attempt_limit, opening.cadence, opening.response_timeout,
                                              opening.rate_limit, *lifetime};
  const auto slots = probe_runtime::correlation_capacity(timing);
  if (!slots) return std::unexpected(ProbeFlowError::schedule_failed(slots.error()));
  const std::uint64_t n = targets.size();
  std::uint64_t copies = 0;
  // copies = targets × correlation slots; for example, 3 targets × 8 slots gives 24 records. The
  // half-size_t bound keeps 2 × copies, used for the channel and the late-tracking reservation,
  // from overflowing.
  if (n == 0 || n > probe_runtime::kMaxFlowTargets || __builtin_mul_overflow(n, *slots, &copies) || copies == 0 ||
      copies >= kCopyLimit || copies > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected(flow_error(Kind::CapacityOverflow));
  }
  // Registry room is reserved before anything is built. The reservation is moved into the
  // transport.
  auto reservation = overlay_probe::reserve_overlay_registry_capacity(registry, opening.track_late ? 2 * copies : copies);
  if (!reservation) {
    return std::unexpected(flow_error(reservation.error() == overlay_probe::RegistryReserveError::Overflow
                                          ? Kind::CapacityOverflow
                                          : Kind::DispatcherCapacityUnavailable));
  }
  auto frame = probe_runtime::build_flow_frame(targets.size(), timing, opening.response_timeout);
  if (!frame) return std::unexpected(frame.error());
  // Allocation or length failures while constructing map to CapacityOverflow.
  try {
    return std::unique_ptr<OverlayTransport>(new OverlayTransport(
        std::move(registry), std::move(*reservation), std::move(overlay_socket), std::move(state), std::move(*frame),
        std::move(targets), static_cast<std::size_t>(copies), static_cast<std::size_t>(*slots), std::move(opening),
        std::move(clock)));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(flow_error(Kind::CapacityOverflow));
}

std::size_t OverlayTransport::copy_capacity() const { return records_.size(); }

// Queued completions count as well as live records, because each still has to reach the flow
// through step().
std::size_t OverlayTransport::pending_attempt_count() const {
  std::size_t n = results_->size();
  for (const CopyRecord& r : records_) n += r.live() ? 1 : 0;
  return n;
}

bool OverlayTransport::probe_transport_idle() const {
  return frame_.flow().queues_empty() && pending_attempt_count() == 0 && frame_.flow().all_slots_free();
}

// Vacant records are skipped, so a repeated release never pushes an index onto free_ twice. The
// registry registration is left to callers.
void OverlayTransport::release_record(std::size_t index) {
  CopyRecord& r = records_[index];
  if (!r.live()) return;
  r.state = CopyRecord::State::Vacant;
  r.permit.reset();
  r.recorder.reset();
  r.due.reset();
  r.committed.reset();
  {
    std::lock_guard cell(r.send_instant->mu);
    r.send_instant->sent.reset();
  }
  free_.push_back(index);
}

// Only the first live record matching both sequence and copy index is freed. An outcome for a copy
// already expired matches nothing.
void OverlayTransport::release_overlay_copy(LogicalSequence s, std::uint16_t copy_index) {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].live() && records_[i].sequence == s && records_[i].copy_index == copy_index) {
      release_record(i);
      return;
    }
  }
}

// Empty when no record is live. step() then clears the deadline.
std::optional<Instant> OverlayTransport::earliest_copy_deadline() const {
  std::optional<Instant> earliest;
  for (const CopyRecord& r : records_) {
    if (r.live() && (!earliest || r.earliest_deadline() < *earliest)) earliest = r.earliest_deadline();
  }
  return earliest;
}

// ---- start ---------------------------------------------------------------------

probe_runtime::ProbeStart OverlayTransport::start_logical_probe(LogicalSequence sequence) {
  // Adapts this transport to the generic fanout. reserve() refuses a target-count mismatch, then
  // reserves one permit per packet buffer in one go.
  struct Flavour {
    OverlayTransport& t;
    std::expected<std::optional<probe_runtime::SendPermit>, ProbeTransportError> reserve() {
      if (t.frame_.target_count() != t.buffers_.size()) {
        return std::unexpected(transport_kind(ProbeTransportError::Kind::WrongTargetKind));
      }
      return probe_runtime::reserve_send_permits(t.budget_, static_cast<std::uint16_t>(t.buffers_.size()));
    }
    auto start(LogicalSequence s, probe_runtime::SendPermit& permit, std::span<FanoutStartEntry> entries) {
      return t.start_copies(s, permit, entries);
    }
  };
  return probe_runtime::start_probe_fanout(frame_, sequence, Flavour{*this});
}

asio::awaitable<probe_runtime::ProbeStart> OverlayTransport::start_probe_fanout(LogicalSequence sequence) {
  probe_runtime::ProbeStart started = start_logical_probe(sequence);
  // Copies are written only when the start succeeded and reports a started probe.
  if (started && *started) send_started_copies();
  co_return started;
}

// The copies leave at their start, not after a trip through the drive step.
void OverlayTransport::send_started_copies() {
  // A write is tried only if the socket is assumed writable. A failure is held because the start
  // itself already succeeded.
  if (writable_.assumed_ready()) {
    if (auto sent = send_overlay_probe_copies(); !sent) held_failure_ = std::move(sent.error());
  }
  bool want_write = false;
  for (const CopyRecord& r : records_) want_write = want_write || r.state == CopyRecord::State::ReadyToSend;
  const auto earliest = earliest_copy_deadline();
  // With an alarm hub, only a deadline earlier than the planned one is pushed to the alarm.
  if (alarm_ && earliest && (!plan_.deadline || *earliest < *plan_.deadline)) {
    // A waiting step watches the hub's alarm: moving it earlier needs no new
    // plan, so the delayed copy wakes no step before it is due.
    alarm_->follow(earliest);
    plan_.deadline = earliest;
  }
  // Tells the drive plan whether a step has work now (a held failure or queued flow events),
  // whether writes are wanted, and the earliest deadline.
  plan_.after_start(held_failure_.has_value() || !frame_.flow().queues_empty(), want_write, earliest);
}

std::expected<void, ProbeTransportError> OverlayTransport::start_copies(LogicalSequence s,
                                                                        probe_runtime::SendPermit& permit,
                                                                        std::span<FanoutStartEntry> entries) {
  const Instant now = clock_->now();
  state::ClientCoreState& st = *state_;

  std::optional<op::StampSource> stamp;
  // Requests carry a jitter-buffer stamp only when stamping is on and the packet path has one at
  // this instant.
  if (stamp_) {
    if (auto js = st.packet_path().forward_jitter_buffer_stamp(now)) stamp = op::StampSource{js->stamp, js->delay_ms};
  }

  // The copy plan: (offset, target index) per copy.
  struct Planned {
    std::chrono::nanoseconds offset{0};
    std::size_t target = 0;
  };
  std::array<Planned, 3> mitigated{};
  std::size_t planned = buffers_.size();
  if (copy_mode_.mode == OverlayCopyMode::Mode::Mitigated) {
    const std::uint64_t w = st.sessions().loss_mitigation_word();
    // Bits 1–5 of the word give the delay. For example, w = 0x0B gives v = 5 and a 4 ms delay,
    // while v = 0 gives 10 ms.
    const std::uint64_t v = (w >> 1) & 31;
    const auto delay = std::chrono::milliseconds(v == 0 ? 10 : v - 1);
    // Bit 0x40 drops the delayed copy.
    const bool no_delayed = (w & 0x40) != 0;
    // Masked to 0 or 1, so 1 - a always indexes the other of the first two targets.
    const std::size_t a = copy_mode_.active_index & 1;
    if (copy_mode_.single_path) {
      // Single path sends two copies on target a, the second delayed.
      mitigated = {Planned{{}, a}, Planned{delay, a}, Planned{}};
      planned = 2;
    } else {
      // Two paths send immediately on a and on the other target, then a delayed copy on a.
      mitigated = {Planned{{}, a}, Planned{{}, 1 - a}, Planned{delay, a}};
      planned = 3;
    }
    // The delayed copy is always the last in the plan, so dropping it means dropping the last
    // entry.
    if (no_delayed) --planned;
    last_sequence_ = s;
    last_setting_word_ = w;
    last_copy_delay_ms_ = no_delayed ? 0 : static_cast<std::uint32_t>(delay.count());
    // Fanout entries beyond the plan are marked NotSent at the start instant.
    for (std::size_t k = planned; k < entries.size(); ++k) entries[k] = {now, FanoutStartEntry::Status::NotSent};
  }
  auto plan = [&](std::size_t k) {
    // Plain mode sends copy k to target k with no offset.
    return copy_mode_.mode == OverlayCopyMode::Mode::Mitigated ? mitigated[k] : Planned{{}, k};
  };

  // Copy keys are id << 16 | k; for example, id 5 and copy 2 give 0x50002. The id is therefore
  // checked to be nonzero.
  const auto id = st.probing().take_overlay_logical_id();
  if (!id) return std::unexpected(transport_kind(ProbeTransportError::Kind::OverlaySequenceExhausted));
  if (*id == 0) util::invariant_violated("logical ID and copy count were checked");
  probe_runtime::claim_slot(shared_->cell_of(s), s);

  state::LatenessRecorderRef recorder;
  // The recorder is taken only when a traffic session key is set and matches the current
  // recorder's session. Only Scheduled copies keep it.
  if (traffic_session_key_) {
    auto current = st.sessions().lateness_recorder();
    if (current && current->traffic_session_id() == *traffic_session_key_) recorder = std::move(current);
  }

  // Every packet is encoded before any record is taken, so a wrong target kind returns with
  // records and registry untouched.
  for (std::size_t k = 0; k < planned; ++k) {
    const auto* target = std::get_if<OverlayTarget>(&targets_[plan(k).target]);
    if (target == nullptr) return std::unexpected(transport_kind(ProbeTransportError::Kind::WrongTargetKind));
    PacketBuffer& b = buffers_[k];
    b.copy_key = *id << 16 | k;
    op::encode_overlay_probe_request(
        op::OverlayProbeFields{st.overlay_identifier(), b.copy_key, op::sent_unix_ms(clock_->wall_now()),
                               target->route_id, target->target_tag},
        b.packet);
    op::stamp_overlay_probe_request(b.packet, stamp);
  }

  // One snapshot of the chaos config serves every copy of this probe.
  const auto chaos = st.probing().chaos_config().load();
  const Instant reply_deadline = instant_after(now, response_timeout_.to_chrono());
  for (std::size_t k = 0; k < planned; ++k) {
    const Planned p = plan(k);
    const auto& target = std::get<OverlayTarget>(targets_[p.target]);
    // The atomic permit reservation at start guarantees a free record and a single permit for each
    // planned copy.
    if (free_.empty()) util::invariant_violated("atomic overlay reservation guarantees an active slot");
    auto one = permit.split(1);
    if (!one) util::invariant_violated("atomic overlay reservation contains every fanout permit");
    const std::size_t index = free_.back();
    free_.pop_back();
    CopyRecord& r = records_[index];
    {
      std::lock_guard cell(r.send_instant->mu);
      r.send_instant->sent.reset();
    }
    r.permit.emplace(std::move(*one));
    r.target = target.entry;
    r.sequence = s;
    r.copy_index = static_cast<std::uint16_t>(k);
    r.copy_key = buffers_[k].copy_key;
    r.packet = buffers_[k].packet;
    r.send_attempted = false;
    r.due.reset();
    r.committed.reset();
    r.recorder.reset();

    const state::ChaosPathRule* rule = transport::find_chaos_rule_outbound(*chaos, target.route_id);
    const Instant planned_at = instant_after(now, p.offset);
    // The global schedule is judged at the copy's planned instant, and a route rule at now. A
    // dropped copy is marked Sent without a write, then expires at the reply deadline.
    const bool dropped =
        op::chaos_loss_should_drop(chaos->schedule, chaos->epoch, planned_at) ||
        (rule != nullptr && op::chaos_loss_should_drop(rule->outbound, chaos->epoch, now));
    if (dropped) {
      r.state = CopyRecord::State::Sent;
      r.deadline = reply_deadline;
    } else {
      const auto delay = rule != nullptr ? op::chaos_delay(rule->latency_out_ms, rule->jitter_out_ms)
                                         : std::chrono::nanoseconds(0);
      // The chaos delay is truncated to microseconds and added to the plan offset. For example, 4
      // ms plus a 1.5 ms delay makes the copy Scheduled, due at now + 5.5 ms.
      const auto offset = p.offset + std::chrono::duration_cast<std::chrono::microseconds>(delay);
      if (offset.count() == 0) {
        r.state = CopyRecord::State::ReadyToSend;
        // Copies sent at start have their reply deadline re-timed from the real write. In
        // mitigated mode they report the probe start as their send instant.
        r.restamp = true;
        r.deadline = reply_deadline;
        if (copy_mode_.mode == OverlayCopyMode::Mode::Mitigated) r.committed = now;
      } else {
        r.state = CopyRecord::State::Scheduled;
        r.start = now;
        r.reply_deadline = reply_deadline;
        r.due = instant_after(now, offset);
        // Until it is due, the copy's deadline is its due instant, so the timer wakes it for
        // sending.
        r.deadline = *r.due;
        r.recorder = recorder;
      }
    }
    entries[k] = {now, FanoutStartEntry::Status::Started};
    // The buffer remembers its record so the registration loop below can find it.
    buffers_[k].record = index;
  }

  // Registration happens only after every copy's record is filled.
  for (std::size_t k = 0; k < planned; ++k) {
    const CopyRecord& r = records_[*buffers_[k].record];
    registry_->register_overlay_probe_copy(
        r.copy_key, overlay_probe::OverlayRegistration{r.target, s, r.copy_index, r.send_instant, shared_});
  }
  return {};
}

// ---- sending and expiry ------------------------------------------------------------

std::expected<void, ProbeTransportError> OverlayTransport::fail_copy(std::size_t index, IoErrorParts parts,
                                                                     const char* message) {
  // The copy is dropped from the registry and the pool, logged, and reported as CopySendFailed
  // through the shared channel. step() then folds it like any other outcome.
  CopyRecord& r = records_[index];
  const LogicalSequence s = r.sequence;
  const std::uint16_t copy = r.copy_index;
  registry_->release_overlay_registration(r.copy_key);
  release_record(index);
  // The message text is compared by content to choose between the two debug events.
  if (message == std::string_view("overlay probe copy send failed")) {
    TOLV_DEBUG(kTarget, "overlay probe copy send failed",
               {{"logical_sequence", s},
                {"copy_index", copy},
                {"error_kind", io_error_kind_name(parts.kind)},
                {"raw_os_error", parts.raw_os_error ? std::to_string(*parts.raw_os_error) : std::string("none")}});
  } else {
    TOLV_DEBUG(kTarget, "overlay probe copy expired while waiting for socket writability",
               {{"logical_sequence", s}, {"copy_index", copy}});
  }
  const CopyOutcome failed{s, copy,
                           CopySendFailed{SendFailureDetails{0, 0, parts.raw_os_error,
                                                             static_cast<std::uint32_t>(parts.kind)}}};
  if (!shared_->results().try_send(failed)) {
    return std::unexpected(transport_kind(ProbeTransportError::Kind::OverlayResultChannelUnavailable));
  }
  return {};
}

std::expected<void, ProbeTransportError> OverlayTransport::send_overlay_probe_copies() {
  // One pass over every ReadyToSend record, in index order.
  for (std::size_t i = 0; i < records_.size(); ++i) {
    CopyRecord& r = records_[i];
    if (r.state != CopyRecord::State::ReadyToSend) continue;
    // A copy whose send-by deadline has passed fails as TimedOut without being written.
    if (clock_->now() >= r.deadline) {
      if (auto f = fail_copy(i, IoErrorParts{IoErrorKind::TimedOut, std::nullopt}, "overlay probe copy send failed");
          !f) {
        return f;
      }
      continue;
    }
    // Each copy is counted once even across retries after EAGAIN. The counter saturates.
    if (!r.send_attempted) {
      r.send_attempted = true;
      if (attempted_copies_ != std::numeric_limits<std::uint64_t>::max()) ++attempted_copies_;
    }
    Instant t;
    ssize_t sent = 0;
    int error = 0;
    {
      // The clock read, the write and the publishing of the send instant share the cell's lock, so
      // a reader holding it sees either no instant or one for a completed write.
      std::lock_guard cell(r.send_instant->mu);
      t = clock_->now();
      const auto to = interceptor::detail::to_endpoint(r.target);
      sent = ::sendto(socket_->native_handle(), r.packet.data(), r.packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      to.data(), static_cast<socklen_t>(to.size()));
      error = sent < 0 ? errno : 0;
      // A full write publishes the committed instant when set (mitigated probes: the probe start),
      // otherwise the write time.
      r.send_instant->sent = sent == static_cast<ssize_t>(r.packet.size())
                                 ? std::optional(r.committed ? *r.committed : t)
                                 : std::nullopt;
    }
    // On EAGAIN the socket is armed for writability and the pass stops. Later copies stay
    // ReadyToSend for the write branch.
    if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      writable_.arm(*socket_);
      return {};
    }
    writable_.assume_ready();
    // A short write counts as WriteZero.
    if (sent != static_cast<ssize_t>(r.packet.size())) {
      const IoErrorParts parts = sent < 0 ? io_error_parts(std::error_code(error, std::system_category()))
                                          : IoErrorParts{IoErrorKind::WriteZero, std::nullopt};
      if (auto f = fail_copy(i, parts, "overlay probe copy send failed"); !f) return f;
      continue;
    }
    // Lateness is the real send time minus the due instant, recorded only for delayed copies with
    // an open recorder.
    if (r.due && r.recorder && !r.recorder->is_closed()) {
      r.recorder->record_probe_copy_lateness(clock_->now() - *r.due);
    }
    // Delayed copies keep the reply deadline counted from the probe start.
    if (r.restamp) r.deadline = instant_after(t, response_timeout_.to_chrono());
    r.state = CopyRecord::State::Sent;
    last_wire_send_ = WireSend{r.sequence, t};
  }
  return {};
}

// Acts on at most one record and reports whether it did. The timer branch calls it until it
// returns false.
std::expected<bool, ProbeTransportError> OverlayTransport::expire_overlay_probe_copy(Instant now) {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    CopyRecord& r = records_[i];
    if (!r.live() || r.earliest_deadline() > now) continue;
    switch (r.state) {
      case CopyRecord::State::Scheduled:
        // A due copy still before its reply deadline becomes ReadyToSend, timed from the probe
        // start. Past that deadline it falls through and expires like a Sent copy.
        if (now >= *r.due && now < r.reply_deadline) {
          r.state = CopyRecord::State::ReadyToSend;
          r.restamp = false;
          r.deadline = r.reply_deadline;
          r.committed = r.start;
          return true;
        }
        [[fallthrough]];
      case CopyRecord::State::Sent:
        // A refusal from the registry returns false, which ends the caller's expiry loop.
        if (!registry_->expire_overlay_registration(r.copy_key, track_late_)) return false;
        release_record(i);
        return true;
      case CopyRecord::State::ReadyToSend: {
        // The registration is released first, then fail_copy reports the copy as TimedOut.
        if (!registry_->release_overlay_registration(r.copy_key)) return false;
        // The registration is gone already; fail_copy's release finds nothing.
        if (auto f = fail_copy(i, IoErrorParts{IoErrorKind::TimedOut, std::nullopt},
                               "overlay probe copy expired while waiting for socket writability");
            !f) {
          return std::unexpected(f.error());
        }
        return true;
      }
      case CopyRecord::State::Vacant: break;
    }
  }
  return false;
}

// ---- the drive step -------------------------------------------------------------------

DriveTurn OverlayTransport::step() {
  // Each pass reports a held failure first, then a pending flow event, then quiet when nothing is
  // pending. Only after that does it poll.
  for (;;) {
    if (held_failure_) {
      ProbeTransportError failure = std::move(*held_failure_);
      held_failure_.reset();
      return {DriveStep(std::unexpected(ProbeFlowError::transport_failed(std::move(failure))))};
    }
    if (auto event = probe_runtime::next_flow_event(frame_.flow())) return {DriveStep(*event)};
    if (pending_attempt_count() == 0) return {DriveStep(DriveQuiet{})};
    bool want_write = false;
    for (const CopyRecord& r : records_) want_write = want_write || r.state == CopyRecord::State::ReadyToSend;
    select_.set_enabled(write_branch_, want_write);
    if (want_write) writable_.arm(*socket_);
    const auto deadline = earliest_copy_deadline();
    if (alarm_) {
      alarm_->follow(deadline);
    } else if (deadline) {
      select_.set_deadline(timer_branch_, *deadline);
    } else {
      select_.clear_deadline(timer_branch_);
    }
    plan_.planned(deadline, want_write);
    // Held replies are taken in by any step that runs, before expiry.
    select_.set_enabled(result_branch_, !replies_held_);
    // While replies are held, queued results are taken directly without polling. With none queued,
    // the poll runs with the result branch disabled.
    const auto fired = replies_held_ && results_->size() != 0 ? std::optional(result_branch_) : select_.poll();
    // Nothing ready yields an empty turn, so the caller waits.
    if (!fired) return {};

    if (*fired == replan_branch_) {
      plan_.replan.take();
    } else if (*fired == result_branch_) {
      auto got = results_->try_recv();
      if (!got) {
        if (got.error() == rt::mpsc::TryRecvError::closed) {
          return {DriveStep(std::unexpected(
              ProbeFlowError::transport_failed(transport_kind(ProbeTransportError::Kind::OverlayResultChannelClosed))))};
        }
        continue;
      }
      const CopyOutcome& outcome = *got;
      // Terminal outcomes free their record before the observer and the flow see them.
      if (std::holds_alternative<CopyReplied>(outcome.kind) || std::holds_alternative<CopyTimedOut>(outcome.kind) ||
          std::holds_alternative<CopySendFailed>(outcome.kind)) {
        release_overlay_copy(outcome.sequence, outcome.copy_index);
      }
      if (observer_) observer_(outcome);
      probe_runtime::handle_copy_outcome(frame_.flow(), outcome);
    } else if (*fired == write_branch_) {
      // An empty take means no readiness yet. A take holding an error ends the flow as a socket
      // setup failure.
      const auto ready = writable_.take();
      if (!ready) continue;
      if (*ready) {
        return {DriveStep(std::unexpected(ProbeFlowError::transport_failed(ProbeTransportError::socket_setup(*ready))))};
      }
      if (auto sent = send_overlay_probe_copies(); !sent) {
        return {DriveStep(std::unexpected(ProbeFlowError::transport_failed(sent.error())))};
      }
    } else {
      // The timer or alarm fired. Every copy whose deadline has passed at this one instant is
      // settled before the next pass.
      if (alarm_) alarm_->take();
      const Instant now = clock_->now();
      for (;;) {
        auto acted = expire_overlay_probe_copy(now);
        if (!acted) return {DriveStep(std::unexpected(ProbeFlowError::transport_failed(acted.error())))};
        if (!*acted) break;
      }
    }
  }
}

void OverlayTransport::hold_replies(bool hold) {
  // Repeated calls with the same value do nothing.
  if (replies_held_ == hold) return;
  replies_held_ = hold;
  // A waiting step does not watch the result channel yet.
  if (!hold) plan_.replan.raise();
}

void OverlayTransport::wake_deadlines_through(std::shared_ptr<rt::AlarmHub> hub) {
  // Takes effect once, and only for a non-null hub. Later calls are ignored.
  if (alarm_ || !hub) return;
  alarm_.emplace(std::move(hub));
  timer_branch_ = select_.add(alarm_->source());  // the deadline branch is left without a deadline
}

DriveStep OverlayTransport::drive_probe_transport() {
  // Runs step() without waiting. The streaming form below waits on the same Select.
  return drive_without_waiting([this] { return step(); });
}

asio::awaitable<probe_runtime::StreamingDriveStep> OverlayTransport::drive_probe_transport_streaming() {
  return drive_streaming([this] { return step(); }, select_);
}

}  // namespace tolv::runtime_transport
