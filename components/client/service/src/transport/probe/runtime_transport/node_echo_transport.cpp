/*
 * Runs node-echo probes over a dedicated non-blocking UDP socket. open_node_echo_transport sizes
 * the attempt records, slot cells, send budget and correlation table to the flow's correlation
 * capacity, then binds the socket. A start claims the record at (sequence - 1) modulo the table
 * size and tries the send at once. Each drive step then returns a queued flow event, or arms the
 * write, read and deadline branches of one select and acts on the branch that fires: it sends the
 * pending attempt, matches a reply or reaps an expired attempt. Every outcome goes to the flow
 * frame, which turns it into the events that later turns return. With the late flag, answered and
 * expired records stay listed in kept_ and keep their permit and correlation entry until a
 * duplicate or late reply, or a permit shortage, releases them.
 */
#include "transport/probe/runtime_transport/node_echo_transport.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "interceptor/asio_support.hpp"
#include "logging/log.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/log_target.hpp"
#include "util/invariant.hpp"

namespace tolv::runtime_transport {

namespace asio = boost::asio;
using probe_runtime::CopyDuplicateReply;
using probe_runtime::CopyLateReply;
using probe_runtime::CopyReplied;
using probe_runtime::CopySendFailed;
using probe_runtime::CopyTimedOut;
using probe_runtime::DriveQuiet;
using probe_runtime::DriveStep;
using probe_runtime::DriveWouldBlock;
using probe_runtime::FlowEvent;
using probe_runtime::ReplyMatch;
using probe_runtime::SendFailureDetails;
using probe_runtime::SlotCompletion;
using State = NodeEchoAttempt::State;
using Occupancy = NodeEchoAttempt::Occupancy;

namespace {


// Builds the send-failure outcome for logical sequence s. Only the OS error and the error kind
// come from the I/O error; the other detail fields and the outcome's second field are always 0
// here.
CopyOutcome send_failure(LogicalSequence s, IoErrorParts parts) {
  return CopyOutcome{s, 0, CopySendFailed{SendFailureDetails{0, 0, parts.raw_os_error,
                                                             static_cast<std::uint32_t>(parts.kind)}}};
}

ProbeFlowError transport_error(ProbeTransportError e) { return ProbeFlowError::transport_failed(std::move(e)); }

}  // namespace

// Every table gets `slots` entries. The send budget also starts with `slots` permits, so no more
// attempts than records can hold a permit at once.
NodeEchoTransport::NodeEchoTransport(asio::ip::udp::socket socket, probe_runtime::ProbeFlowFrame frame,
                                     std::size_t slots, probe_runtime::CorrelationTable table,
                                     NodeEchoOpening opening, std::shared_ptr<const rt::Clock> clock)
    : socket_(std::move(socket)),
      frame_(std::move(frame)),
      attempts_(slots),
      cells_(new probe_runtime::ProbeSlotCell[slots]),
      budget_(probe_runtime::new_send_budget(slots)),
      table_(std::move(table)),
      response_timeout_(opening.response_timeout),
      track_late_(opening.track_late),
      target_(opening.target),
      clock_(std::move(clock)),
      select_(socket_.get_executor()) {
  // Reserved up front so that push_back into kept_ never has to allocate during a drive step,
  // since at most one entry is kept per record.
  kept_.reserve(slots);
  // The four branch indices are compared against select_.poll()'s result in step().
  // deadline_branch_ can be replaced later by wake_deadlines_through.
  write_branch_ = select_.add(writable_.source());
  read_branch_ = select_.add(readable_.source());
  deadline_branch_ = select_.add_deadline();
  replan_branch_ = select_.add(plan_.replan);
  // The earliest deadline moves later whenever a copy is settled.
  select_.follow_later_deadlines();
}

NodeEchoTransport::~NodeEchoTransport() = default;

util::SocketAddress NodeEchoTransport::local_address() const {
  boost::system::error_code ec;
  return interceptor::detail::from_endpoint(socket_.local_endpoint(ec));
}

asio::awaitable<std::expected<std::unique_ptr<NodeEchoTransport>, ProbeFlowError>> open_node_echo_transport(
    NodeEchoOpening opening, std::shared_ptr<const rt::Clock> clock) {
  using Result = std::expected<std::unique_ptr<NodeEchoTransport>, ProbeFlowError>;
  // The tests show how this is sized: a 200 ms timeout at 64 per second gives 27 slots, which is
  // ceil(400 / 15.625) + 1. A lifetime that cannot be represented is reported as CapacityOverflow
  // before anything is opened.
  const auto lifetime = attempt_lifetime(opening.response_timeout);
  if (!lifetime) co_return std::unexpected(ProbeFlowError::of(ProbeFlowError::Kind::CapacityOverflow));
  const probe_runtime::ProbeFlowTiming timing{opening.attempt_limit, opening.cadence, opening.response_timeout,
                                              opening.rate_limit, *lifetime};
  const auto slots = probe_runtime::correlation_capacity(timing);
  if (!slots) co_return std::unexpected(ProbeFlowError::schedule_failed(slots.error()));

  // The wildcard address with port 0 lets the OS pick an ephemeral port in the target's own
  // address family.
  const std::string_view bind_text = opening.target.is_v4() ? "0.0.0.0:0" : "[::]:0";
  const auto local = util::parse_socket_address(bind_text);
  if (!local) {
    co_return std::unexpected(transport_error(
        ProbeTransportError::socket_setup(std::make_error_code(std::errc::address_not_available))));
  }
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  const auto endpoint = interceptor::detail::to_endpoint(*local);
  boost::system::error_code ec;
  // Each step runs only if the step before it left ec clear, so the first failure is the one
  // reported.
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(transport_error(ProbeTransportError::socket_setup(standard_error(ec))));

  // Keeps slots * sizeof(NodeEchoAttempt) from overflowing size_t when the constructor sizes
  // attempts_.
  if (*slots > std::numeric_limits<std::size_t>::max() / sizeof(NodeEchoAttempt)) {
    co_return std::unexpected(transport_error(ProbeTransportError{ProbeTransportError::Kind::CapacityOverflow}));
  }
  auto table = probe_runtime::new_correlation_table(*slots);
  if (!table) {
    probe_runtime::ProbeProtocolError e{probe_runtime::ProbeProtocolError::Kind::CapacityUnavailable};
    e.capacity = *slots;
    co_return std::unexpected(transport_error(ProbeTransportError::correlation_failed(e)));
  }
  auto frame = probe_runtime::build_flow_frame(1, timing, opening.response_timeout);
  if (!frame) co_return std::unexpected(frame.error());
  // The constructor allocates the record vector, the cell array and kept_'s reservation. An
  // allocation or length failure from any of them becomes the CapacityOverflow error below, not an
  // exception.
  try {
    co_return Result(std::unique_ptr<NodeEchoTransport>(new NodeEchoTransport(
        std::move(socket), std::move(*frame), static_cast<std::size_t>(*slots), std::move(*table), opening,
        std::move(clock))));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  co_return std::unexpected(transport_error(ProbeTransportError{ProbeTransportError::Kind::CapacityOverflow}));
}

asio::awaitable<std::expected<std::unique_ptr<NodeEchoTransport>, ProbeFlowError>> connect_node_echo_transport(
    NodeEchoOpening opening, std::shared_ptr<const rt::Clock> clock) {
  co_return co_await open_node_echo_transport(std::move(opening), std::move(clock));
}

// ---- attempt records ---------------------------------------------------------

void NodeEchoTransport::make_vacant(NodeEchoAttempt& record) {
  // A Registered record still owns a correlation entry, so the entry is released before the record
  // is cleared. Dropping the permit is what lets the retry in reserve_fanout_permits find budget
  // again.
  if (record.occupancy == Occupancy::Registered) {
    probe_runtime::release_correlation_slot(table_, record.entry_index, record.generation);
  }
  record.occupancy = Occupancy::Vacant;
  record.deadline.reset();
  record.permit.reset();
}

void NodeEchoTransport::forget_kept(std::size_t index) {
  if (auto it = std::find(kept_.begin(), kept_.end(), index); it != kept_.end()) kept_.erase(it);
}

bool NodeEchoTransport::release_node_echo_attempt(std::size_t index) {
  NodeEchoAttempt& record = attempts_[index];
  // Only kept records (Answered or Expired) may be released here. Pending attempts are left to
  // their send or their deadline.
  if (record.occupancy == Occupancy::Vacant || (record.state != State::Answered && record.state != State::Expired)) {
    return false;
  }
  // The return value is true only if a correlation entry was actually released.
  const bool released = record.occupancy == Occupancy::Registered &&
                        probe_runtime::release_correlation_slot(table_, record.entry_index, record.generation);
  // Lowering the occupancy to Present stops make_vacant from releasing the same entry a second
  // time.
  record.occupancy = Occupancy::Present;  // already released above
  make_vacant(record);
  return released;
}

std::size_t NodeEchoTransport::pending_attempt_count() const {
  std::size_t n = 0;
  for (const auto& r : attempts_) n += r.pending() ? 1 : 0;
  return n;
}

bool NodeEchoTransport::probe_transport_idle() const {
  // Kept Answered and Expired records do not count as pending, so the transport can be idle while
  // such records still exist.
  return frame_.flow().queues_empty() && pending_attempt_count() == 0 && frame_.flow().all_slots_free();
}

// ---- start -------------------------------------------------------------------

std::expected<std::optional<probe_runtime::SendPermit>, ProbeTransportError> NodeEchoTransport::reserve_fanout_permits(
    std::uint16_t count) {
  // This transport has exactly one target, so a fanout of any other width is refused.
  if (count != 1) return std::unexpected(ProbeTransportError{ProbeTransportError::Kind::WrongTargetKind});
  if (auto permit = probe_runtime::reserve_send_permits(budget_, 1)) return permit;
  // Kept attempts hold their permits until reclaimed, oldest first.
  while (!kept_.empty()) {
    const std::size_t index = kept_.front();
    kept_.erase(kept_.begin());
    if (release_node_echo_attempt(index)) {
      if (auto permit = probe_runtime::reserve_send_permits(budget_, 1)) return permit;
    }
  }
  // An empty optional means "no permit now". This is not an error.
  return std::optional<probe_runtime::SendPermit>();
}

probe_runtime::ProbeStart NodeEchoTransport::start_logical_probe(LogicalSequence sequence) {
  // Adapter that start_probe_fanout calls back: reserve() asks for permits, then start() fills in
  // the record for the admitted sequence.
  struct Flavour {
    NodeEchoTransport& t;
    auto reserve() { return t.reserve_fanout_permits(1); }
    std::expected<void, ProbeTransportError> start(LogicalSequence s, probe_runtime::SendPermit& permit,
                                                   std::span<probe_runtime::FanoutStartEntry> entries) {
      // With 27 records, sequences 1 and 28 both map to record 0, so a new start reuses the record
      // of the sequence one table length earlier.
      const std::size_t v = (s - 1) % t.attempts_.size();
      NodeEchoAttempt& record = t.attempts_[v];
      if (record.pending()) return std::unexpected(ProbeTransportError{ProbeTransportError::Kind::LiveSlotCollision});
      // A kept record left in this slot by an older sequence is released and removed from kept_,
      // so reclaiming it later cannot hit the new attempt.
      t.release_node_echo_attempt(v);
      t.forget_kept(v);
      probe_runtime::claim_slot(t.cells_[v], s);
      if (permit.count() != 1) util::invariant_violated("one-target admission reserves one physical permit");
      const Instant now = t.clock_->now();
      record.occupancy = Occupancy::Present;
      record.state = State::PendingSend;
      // This deadline limits how long the attempt may wait to be sent. A successful send restarts
      // the deadline from the send time.
      record.deadline = instant_after(now, t.response_timeout_.to_chrono());
      record.target = t.target_;
      record.sequence = s;
      record.permit.emplace(std::move(permit));
      record.send_attempted = false;
      entries[0] = {now, probe_runtime::FanoutStartEntry::Status::Started};
      return {};
    }
  };
  return probe_runtime::start_probe_fanout(frame_, sequence, Flavour{*this});
}

asio::awaitable<probe_runtime::ProbeStart> NodeEchoTransport::start_probe_fanout(LogicalSequence sequence) {
  probe_runtime::ProbeStart started = start_logical_probe(sequence);
  // The send is tried only when a start actually happened. A refused start changes nothing.
  if (started && *started) send_started_attempt();
  co_return started;
}

// The request leaves at its start, not after a trip through the drive step.
void NodeEchoTransport::send_started_attempt() {
  // The send is tried only while the socket is believed writable. Otherwise the next drive step
  // sends once the write branch fires.
  if (writable_.assumed_ready()) {
    auto sent = send_node_echo_attempt();
    if (!sent) {
      // An error cannot be returned from a start, so it is held until step() reports it first.
      held_failure_ = std::move(sent.error());
    } else if (*sent) {
      probe_runtime::handle_copy_outcome(frame_.flow(), **sent);
    }
  }
  bool want_write = false;
  std::optional<Instant> earliest;
  for (const auto& r : attempts_) {
    if (!r.pending()) continue;
    want_write = want_write || r.state == State::PendingSend;
    if (r.deadline && (!earliest || *r.deadline < *earliest)) earliest = r.deadline;
  }
  // Lets the drive plan know whether a replan is needed (a held failure or queued flow events),
  // whether writes are wanted, and the earliest pending deadline. This is the same scan step()
  // makes.
  plan_.after_start(held_failure_.has_value() || !frame_.flow().queues_empty(), want_write, earliest);
}

// ---- the drive step's actions --------------------------------------------------

std::expected<std::optional<CopyOutcome>, ProbeTransportError> NodeEchoTransport::send_node_echo_attempt() {
  std::size_t index = attempts_.size();
  // Picks the lowest-index record waiting to be sent. Because records are reused modulo the table
  // size, this is not always the oldest sequence.
  for (std::size_t i = 0; i < attempts_.size(); ++i) {
    if (attempts_[i].occupancy != Occupancy::Vacant && attempts_[i].state == State::PendingSend) {
      index = i;
      break;
    }
  }
  if (index == attempts_.size()) return std::nullopt;
  NodeEchoAttempt& record = attempts_[index];
  const Instant now = clock_->now();
  if (!record.deadline) util::invariant_violated("pending send has a deadline");
  // An attempt whose deadline passed before it could be sent becomes a TimedOut send failure, with
  // no log line.
  if (now >= *record.deadline) return reap_expired_node_echo(index);

  // Registration fills request_ for this send and returns the entry index and generation that must
  // be released later.
  auto registered = probe_runtime::register_node_echo_send(table_, record.target, record.sequence, 0, now, request_);
  if (!registered) return std::unexpected(ProbeTransportError::correlation_failed(registered.error()));
  if (!*registered) return std::unexpected(ProbeTransportError{ProbeTransportError::Kind::LiveSlotCollision});
  const auto& reg = **registered;
  if (!record.send_attempted) {
    record.send_attempted = true;
    // Counted once per attempt, however many would-block retries it takes, and held at the maximum
    // instead of wrapping.
    if (attempted_sends_ != std::numeric_limits<std::uint64_t>::max()) ++attempted_sends_;
  }
  boost::system::error_code ec;
  const std::size_t sent = socket_.send_to(asio::buffer(request_), interceptor::detail::to_endpoint(record.target), 0, ec);
  // Would-block undoes the registration and leaves the record in PendingSend. Arming the write
  // branch makes a later step try again.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    probe_runtime::release_correlation_slot(table_, reg.entry_index, reg.generation);
    writable_.arm(socket_);
    return std::nullopt;
  }
  writable_.assume_ready();
  if (!ec && sent == request_.size()) {
    record.occupancy = Occupancy::Registered;
    record.entry_index = reg.entry_index;
    record.generation = reg.generation;
    record.state = State::Sent;
    // From here on, the deadline is the reply deadline, measured from the send.
    record.deadline = instant_after(now, response_timeout_.to_chrono());
    return std::nullopt;
  }
  // A send that reports no error but writes fewer bytes than the request is reported as WriteZero
  // with no OS error.
  const IoErrorParts parts = ec ? io_error_parts(standard_error(ec)) : IoErrorParts{IoErrorKind::WriteZero, std::nullopt};
  probe_runtime::release_correlation_slot(table_, reg.entry_index, reg.generation);
  const LogicalSequence s = record.sequence;
  make_vacant(record);
  TOLV_DEBUG(kTarget, "node-echo probe send failed",
             {{"target", record.target.to_string()},
              {"logical_sequence", s},
              {"error_kind", io_error_kind_name(parts.kind)},
              {"raw_os_error", parts.raw_os_error ? std::to_string(*parts.raw_os_error) : std::string("none")}});
  return send_failure(s, parts);
}

// Handles one datagram per call. On a socket error, `failed` is set and pending attempts are left
// to time out.
std::optional<CopyOutcome> NodeEchoTransport::receive_and_match(bool& failed) {
  std::array<std::uint8_t, 64> buffer{};
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    readable_.arm(socket_);
    return std::nullopt;
  }
  readable_.assume_ready();
  if (ec) {
    failed = true;
    TOLV_DEBUG(kTarget, "node-echo probe receive failed; pending attempts remain timeout-owned",
               {{"error", standard_error(ec).message()}});
    return std::nullopt;
  }
  const Instant now = clock_->now();
  const ReplyMatch m = probe_runtime::match_node_echo_reply(table_, interceptor::detail::from_endpoint(from),
                                                            std::span<const std::uint8_t>(buffer.data(), n), now);
  const LogicalSequence s = m.attempt.logical_sequence;
  // Sequence 0 would underflow s - 1, so it is mapped to record 0. The switch returns before using
  // it in the cases where the match carries no attempt.
  const std::size_t r = s == 0 ? 0 : (s - 1) % attempts_.size();
  switch (m.kind) {
    case ReplyMatch::Kind::NotThisProtocol:
    case ReplyMatch::Kind::Rejected:
    case ReplyMatch::Kind::Unknown: return std::nullopt;
    case ReplyMatch::Kind::Matched: {
      // A Stale completion means the cell has already moved past s, so the reply is dropped.
      const SlotCompletion slot = probe_runtime::complete_slot(high_water_, s, cells_[r]);
      if (slot.kind == SlotCompletion::Kind::Stale) return std::nullopt;
      NodeEchoAttempt& record = attempts_[r];
      if (track_late_) {
        // The record may have been reused for a newer sequence, so the reply is ignored unless the
        // record still holds s.
        if (record.occupancy == Occupancy::Vacant || record.sequence != s) return std::nullopt;
        record.state = State::Answered;
        // The Answered record keeps its correlation entry and permit, so a later copy of the same
        // reply can be matched as a duplicate.
        kept_.push_back(r);
      } else {
        make_vacant(record);
      }
      return CopyOutcome{s, 0, CopyReplied{m.attempt.sent, m.attempt.received, slot, std::nullopt}};
    }
    case ReplyMatch::Kind::Duplicate:
    case ReplyMatch::Kind::Late: {
      // A late reply reports whether the slot had already been completed (for example by its
      // timeout) when the reply arrived.
      const bool completed = m.kind == ReplyMatch::Kind::Late && probe_runtime::slot_completed(cells_[r], s);
      NodeEchoAttempt& record = attempts_[r];
      // Without the late flag, records are vacated at match or timeout and are never Answered or
      // Expired. Duplicate and late replies are therefore never reported.
      if (record.occupancy == Occupancy::Vacant || record.sequence != s ||
          (record.state != State::Answered && record.state != State::Expired)) {
        return std::nullopt;
      }
      forget_kept(r);
      // Releasing vacates the record, so a second duplicate or late reply for s fails the Vacant
      // check above. Each is reported at most once.
      if (!release_node_echo_attempt(r)) return std::nullopt;
      if (m.kind == ReplyMatch::Kind::Duplicate) return CopyOutcome{s, 0, CopyDuplicateReply{0}};
      return CopyOutcome{s, 0, CopyLateReply{completed, 0, 0}};
    }
  }
  return std::nullopt;
}

std::optional<CopyOutcome> NodeEchoTransport::reap_expired_node_echo(std::size_t index) {
  NodeEchoAttempt& record = attempts_[index];
  if (record.occupancy == Occupancy::Vacant) util::invariant_violated("expired node-echo registration was found");
  const LogicalSequence s = record.sequence;
  // A PendingSend attempt never left, so it is a send failure. A Sent attempt missed its reply, so
  // it is a timeout.
  switch (record.state) {
    case State::PendingSend:
      make_vacant(record);
      return send_failure(s, IoErrorParts{IoErrorKind::TimedOut, std::nullopt});
    case State::Sent:
      if (record.occupancy != Occupancy::Registered) util::invariant_violated("sent node-echo attempt owns correlation");
      if (track_late_) {
        // The correlation entry stays registered but is marked expired. A reply that arrives
        // afterwards matches as Late instead of Unknown.
        probe_runtime::mark_correlation_expired(table_, record.entry_index, record.generation);
        record.state = State::Expired;
        // Clearing the deadline keeps this record out of later deadline scans, because Expired
        // records are not pending.
        record.deadline.reset();
        kept_.push_back(index);
      } else {
        make_vacant(record);
      }
      return CopyOutcome{s, 0, CopyTimedOut{}};
    case State::Answered:
    case State::Expired: return std::nullopt;
  }
  return std::nullopt;
}

// ---- the drive step --------------------------------------------------------------

DriveTurn NodeEchoTransport::step() {
  // Each pass returns a result or acts on one fired branch. The outcome is queued in the flow
  // frame, and the next pass returns it as an event.
  for (;;) {
    // A failure held from a start is reported before any queued event.
    if (held_failure_) {
      ProbeTransportError failure = std::move(*held_failure_);
      held_failure_.reset();
      return {DriveStep(std::unexpected(transport_error(std::move(failure))))};
    }
    if (auto event = probe_runtime::next_flow_event(frame_.flow())) return {DriveStep(*event)};
    bool want_write = false;
    std::optional<Instant> earliest;
    bool any_pending = false;
    for (const auto& r : attempts_) {
      if (!r.pending()) continue;
      any_pending = true;
      want_write = want_write || r.state == State::PendingSend;
      if (r.deadline && (!earliest || *r.deadline < *earliest)) earliest = r.deadline;
    }
    // Nothing waits to be sent or answered, so the step is quiet even if kept records remain.
    if (!any_pending) return {DriveStep(DriveQuiet{})};

    // The write branch is enabled only while some attempt waits to be sent. Reads are always
    // armed, so replies keep being matched.
    select_.set_enabled(write_branch_, want_write);
    if (want_write) writable_.arm(socket_);
    readable_.arm(socket_);
    // Once an alarm hub is in use, deadlines go through its alarm, and the select's own deadline
    // branch is no longer set.
    if (alarm_) {
      alarm_->follow(earliest);
    } else if (earliest) {
      select_.set_deadline(deadline_branch_, *earliest);
    } else {
      select_.clear_deadline(deadline_branch_);
    }
    plan_.planned(earliest, want_write);
    const auto fired = select_.poll();
    // Nothing fired: the turn ends empty and the caller decides whether to wait.
    if (!fired) return {};

    std::optional<CopyOutcome> outcome;
    // A replan request is consumed and the pass is redone with fresh arming.
    if (*fired == replan_branch_) {
      plan_.replan.take();
      continue;
    }
    if (*fired == write_branch_) {
      const auto ready = writable_.take();
      // A readiness that fired without a result is taken as spurious, and the loop re-arms.
      if (!ready) continue;
      if (*ready) return {DriveStep(std::unexpected(transport_error(ProbeTransportError::socket_setup(*ready))))};
      auto sent = send_node_echo_attempt();
      if (!sent) return {DriveStep(std::unexpected(transport_error(std::move(sent.error()))))};
      outcome = std::move(*sent);
    } else if (*fired == read_branch_) {
      const auto ready = readable_.take();
      if (!ready) continue;
      bool failed = false;
      if (*ready) {
        TOLV_DEBUG(kTarget, "node-echo probe receive failed; pending attempts remain timeout-owned",
                   {{"error", ready->message()}});
        readable_.assume_ready();
        failed = true;
      } else {
        outcome = receive_and_match(failed);
      }
      // A receive error ends the turn with no event and the second flag set. Pending attempts stay
      // open until their deadlines.
      if (failed) return {std::nullopt, true};
    } else {
      if (alarm_) alarm_->take();
      const Instant now = clock_->now();
      // Only the first expired record by index is reaped per pass. Any others are reaped on later
      // passes, because their deadlines are still due.
      for (std::size_t i = 0; i < attempts_.size(); ++i) {
        if (attempts_[i].pending() && attempts_[i].deadline && *attempts_[i].deadline <= now) {
          outcome = reap_expired_node_echo(i);
          break;
        }
      }
    }
    if (outcome) probe_runtime::handle_copy_outcome(frame_.flow(), *outcome);
  }
}

void NodeEchoTransport::wake_deadlines_through(std::shared_ptr<rt::AlarmHub> hub) {
  // Only the first non-null hub takes effect. Later calls change nothing.
  if (alarm_ || !hub) return;
  alarm_.emplace(std::move(hub));
  deadline_branch_ = select_.add(alarm_->source());  // the first deadline branch is left without a deadline
}

DriveStep NodeEchoTransport::drive_probe_transport() {
  // Runs step() without waiting. An empty turn becomes the caller's would-block result, which the
  // tests see as DriveWouldBlock.
  return drive_without_waiting([this] { return step(); });
}

asio::awaitable<probe_runtime::StreamingDriveStep> NodeEchoTransport::drive_probe_transport_streaming() {
  // Runs step() and waits on select_ when a turn comes back empty.
  return drive_streaming([this] { return step(); }, select_);
}

}  // namespace tolv::runtime_transport
