/*
 * Turns probe transport and flow errors into two text forms. display_text gives a sentence for
 * people, and debug_text gives a compact form naming the kind and its payload. A transport error's
 * forms nest inside a flow error's forms for Transport, and the correlation protocol's own texts
 * nest inside the transport forms for Correlation, so one call renders the whole chain. The
 * factory functions build a flow error of one kind and set only the fields that kind reads. Every
 * other field keeps its default, so defaulted equality compares two errors of one kind as
 * expected.
 */
#include "networking/probe-runtime/flow_error.hpp"

#include <fmt/format.h>

namespace tolv::probe_runtime {

namespace {

// Gives the bare kind name for debug_text. It is reached only for kinds without a payload, because
// debug_text formats SocketSetup and Correlation with their payload before calling this.
std::string_view transport_kind_name(ProbeTransportError::Kind k) {
  using K = ProbeTransportError::Kind;
  switch (k) {
    case K::SocketSetup: return "SocketSetup";
    case K::Correlation: return "Correlation";
    case K::WrongTargetKind: return "WrongTargetKind";
    case K::CapacityOverflow: return "CapacityOverflow";
    case K::LiveSlotCollision: return "LiveSlotCollision";
    case K::OverlayEncodeFailed: return "OverlayEncodeFailed";
    case K::OverlaySequenceExhausted: return "OverlaySequenceExhausted";
    case K::OverlayResultChannelClosed: return "OverlayResultChannelClosed";
    case K::OverlayResultChannelUnavailable: return "OverlayResultChannelUnavailable";
    case K::DispatcherCapacityUnavailable: return "DispatcherCapacityUnavailable";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; the name
  // is then empty.
  return "";
}

}  // namespace

std::string display_text(const ProbeTransportError& e) {
  using K = ProbeTransportError::Kind;
  switch (e.kind) {
    // Only SocketSetup reads io_error. Its message comes from the error category, so this text
    // depends on the platform and on the code.
    case K::SocketSetup: return "node-echo socket setup failed: " + e.io_error.message();
    // Delegates to the correlation error's own display_text, so the protocol's wording follows
    // this prefix, as in the WireSequenceExhausted case in the tests.
    case K::Correlation: return "node-echo protocol correlation failed: " + display_text(e.correlation);
    case K::WrongTargetKind: return "TOLV probe transport received the wrong target kind";
    case K::CapacityOverflow: return "TOLV probe transport capacity exceeds this platform";
    case K::LiveSlotCollision: return "TOLV probe transport reused a live correlation slot";
    case K::OverlayEncodeFailed: return "overlay probe codec failed";
    case K::OverlaySequenceExhausted: return "overlay probe logical sequence exhausted";
    case K::OverlayResultChannelClosed: return "overlay probe result channel closed";
    case K::OverlayResultChannelUnavailable:
      return "overlay probe result channel could not accept a reserved completion";
    case K::DispatcherCapacityUnavailable: return "could not reserve overlay dispatcher capacity";
  }
  // Same fallback as transport_kind_name: an out-of-range kind renders as an empty string.
  return "";
}

std::string debug_text(const ProbeTransportError& e) {
  using K = ProbeTransportError::Kind;
  // The two kinds with a payload wrap it in parentheses, as in SocketSetup(<message>) or
  // Correlation(WireSequenceExhausted); the Correlation payload is itself a debug form.
  if (e.kind == K::SocketSetup) return fmt::format("SocketSetup({})", e.io_error.message());
  if (e.kind == K::Correlation) return fmt::format("Correlation({})", debug_text(e.correlation));
  // Every other kind carries nothing, so the bare name is the whole debug form, e.g.
  // LiveSlotCollision.
  return std::string(transport_kind_name(e.kind));
}

ProbeFlowError ProbeFlowError::too_many_targets(std::uint64_t count) {
  // Braced init sets only kind. count is filled next, and every other field keeps its default.
  ProbeFlowError e{Kind::TooManyTargets};
  e.count = count;
  return e;
}

ProbeFlowError ProbeFlowError::non_monotonic(std::uint64_t previous, std::uint64_t attempted) {
  ProbeFlowError e{Kind::NonMonotonicSequence};
  e.previous = previous;
  e.attempted = attempted;
  return e;
}

ProbeFlowError ProbeFlowError::transport_failed(ProbeTransportError t) {
  ProbeFlowError e{Kind::Transport};
  e.transport = std::move(t);
  return e;
}

ProbeFlowError ProbeFlowError::capacity_unavailable(std::uint64_t requested) {
  ProbeFlowError e{Kind::CapacityUnavailable};
  // Reuses the count field for the requested number. That is why TooManyTargets and
  // CapacityUnavailable print the same member under different labels.
  e.count = requested;
  return e;
}

ProbeFlowError ProbeFlowError::timeout_mismatch(Duration flow, Duration transport) {
  ProbeFlowError e{Kind::TransportTimeoutMismatch};
  e.flow_timeout = flow;
  e.transport_timeout = transport;
  return e;
}

ProbeFlowError ProbeFlowError::incomplete_fanout_start(std::uint16_t copy_index) {
  ProbeFlowError e{Kind::IncompleteFanoutStart};
  e.copy_index = copy_index;
  return e;
}

ProbeFlowError ProbeFlowError::schedule_failed(ProbeScheduleError s) {
  ProbeFlowError e{Kind::Schedule};
  e.schedule = s;
  return e;
}

std::string display_text(const ProbeFlowError& e) {
  using K = ProbeFlowError::Kind;
  switch (e.kind) {
    case K::NoTargets: return "logical probe flow requires at least one target";
    // count is the rejected target count, e.g. 65536, one past the 65535 limit of a flow.
    case K::TooManyTargets: return fmt::format("logical probe flow target count {} exceeds u16", e.count);
    case K::NonMonotonicSequence:
      return fmt::format("logical sequence {} did not follow {}", e.attempted, e.previous);
    // Appends the transport's display text after this prefix, so a Correlation failure reads as
    // three joined phrases.
    case K::Transport: return "physical probe transport failed: " + display_text(e.transport);
    case K::CapacityOverflow: return "probe flow capacity exceeds this platform";
    case K::CapacityUnavailable: return fmt::format("could not reserve {} probe runtime slots", e.count);
    case K::TransportTimeoutMismatch:
      return fmt::format("flow timeout {} does not match transport timeout {}", e.flow_timeout, e.transport_timeout);
    case K::IncompleteFanoutStart:
      return fmt::format("physical transport omitted fanout start result for copy {}", e.copy_index);
    // Schedule errors show only the schedule's own text, with no flow prefix; std::string builds
    // an owned copy of what display_text returns.
    case K::Schedule: return std::string(display_text(e.schedule));
  }
  return "";
}

std::string debug_text(const ProbeFlowError& e) {
  using K = ProbeFlowError::Kind;
  switch (e.kind) {
    case K::NoTargets: return "NoTargets";
    // Doubled braces are fmt escapes for literal braces, giving the struct-like form
    // TooManyTargets { count: 65536 }.
    case K::TooManyTargets: return fmt::format("TooManyTargets {{ count: {} }}", e.count);
    case K::NonMonotonicSequence:
      return fmt::format("NonMonotonicSequence {{ previous: {}, attempted: {} }}", e.previous, e.attempted);
    case K::Transport: return fmt::format("Transport({})", debug_text(e.transport));
    case K::CapacityOverflow: return "CapacityOverflow";
    case K::CapacityUnavailable: return fmt::format("CapacityUnavailable {{ requested: {} }}", e.count);
    case K::TransportTimeoutMismatch:
      return fmt::format("TransportTimeoutMismatch {{ flow: {}, transport: {} }}", e.flow_timeout, e.transport_timeout);
    case K::IncompleteFanoutStart: return fmt::format("IncompleteFanoutStart {{ copy_index: {} }}", e.copy_index);
    // Uses debug_name for the schedule error rather than debug_text, giving e.g.
    // Schedule(CorrelationCapacityOverflow).
    case K::Schedule: return fmt::format("Schedule({})", debug_name(e.schedule));
  }
  return "";
}

}  // namespace tolv::probe_runtime
