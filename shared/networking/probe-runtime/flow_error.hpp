/*
 * Declares the two error values of the probe runtime: a transport error for the physical layer,
 * and a flow error that can wrap one. Each is a flat struct with a kind and one field per payload.
 * Only the fields named for the kind carry meaning, and the static factories set exactly those.
 * Both types compare with defaulted equality over every field, which the tests rely on when
 * comparing whole errors.
 */
#pragma once

// Errors of probe flows and of the physical transports under them, with their
// display texts and debug forms.

#include <cstdint>
#include <string>
#include <system_error>

#include "networking/probe-runtime/correlation.hpp"
#include "networking/probe-runtime/schedule.hpp"

namespace tolv::probe_runtime {

struct ProbeTransportError {
  enum class Kind {
    SocketSetup,
    Correlation,
    WrongTargetKind,
    CapacityOverflow,
    LiveSlotCollision,
    OverlayEncodeFailed,
    OverlaySequenceExhausted,
    OverlayResultChannelClosed,
    OverlayResultChannelUnavailable,
    DispatcherCapacityUnavailable,
  };
  // This kind applies when the struct is built without one. Braced init such as
  // {Kind::WrongTargetKind} leaves both payloads empty.
  Kind kind = Kind::CapacityOverflow;
  std::error_code io_error{};        // SocketSetup
  ProbeProtocolError correlation{};  // Correlation

  // Aggregate order is kind, io_error, correlation, so each factory fills one payload and
  // value-initialises the other.
  static ProbeTransportError socket_setup(std::error_code ec) { return {Kind::SocketSetup, ec, {}}; }
  static ProbeTransportError correlation_failed(ProbeProtocolError e) { return {Kind::Correlation, {}, e}; }
  friend bool operator==(const ProbeTransportError&, const ProbeTransportError&) = default;
};
std::string display_text(const ProbeTransportError& e);
std::string debug_text(const ProbeTransportError& e);

struct ProbeFlowError {
  enum class Kind {
    NoTargets,
    TooManyTargets,
    NonMonotonicSequence,
    Transport,
    CapacityOverflow,
    CapacityUnavailable,
    TransportTimeoutMismatch,
    IncompleteFanoutStart,
    Schedule,
  };
  Kind kind = Kind::CapacityOverflow;
  std::uint64_t count = 0;      // TooManyTargets; CapacityUnavailable: requested
  std::uint64_t previous = 0;   // NonMonotonicSequence
  std::uint64_t attempted = 0;  // NonMonotonicSequence
  std::uint16_t copy_index = 0; // IncompleteFanoutStart
  Duration flow_timeout{};       // TransportTimeoutMismatch
  Duration transport_timeout{};  // TransportTimeoutMismatch
  // Read only for Transport, where transport_failed sets it.
  ProbeTransportError transport{};
  // Read only for Schedule, where schedule_failed sets it.
  ProbeScheduleError schedule = ProbeScheduleError::ZeroDuration;

  // Meant for the kinds with no payload (NoTargets, CapacityOverflow). Kinds with data come from
  // their named factory so that their fields are filled.
  static ProbeFlowError of(Kind kind) { return ProbeFlowError{kind}; }
  static ProbeFlowError too_many_targets(std::uint64_t count);
  static ProbeFlowError non_monotonic(std::uint64_t previous, std::uint64_t attempted);
  static ProbeFlowError transport_failed(ProbeTransportError e);
  static ProbeFlowError capacity_unavailable(std::uint64_t requested);
  static ProbeFlowError timeout_mismatch(Duration flow, Duration transport);
  static ProbeFlowError incomplete_fanout_start(std::uint16_t copy_index);
  static ProbeFlowError schedule_failed(ProbeScheduleError e);
  friend bool operator==(const ProbeFlowError&, const ProbeFlowError&) = default;
};
std::string display_text(const ProbeFlowError& e);
std::string debug_text(const ProbeFlowError& e);

}  // namespace tolv::probe_runtime
