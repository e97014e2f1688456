#pragma once
// The record a forwarding-decision task hands the data-plane loop through the
// decision channel, and the request that starts such a task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "state/routes.hpp"
#include "util/socket_address.hpp"

namespace tolv::runtime {

// `selection` value of an overlay choice; any other value is the direct reason.
inline constexpr std::uint8_t kSelectionOverlay = 255;

struct ForwardingDecision {
  state::DecisionRecordRef explanation;
  std::string selection_id;
  std::string destination_pop_id;
  util::SocketAddress destination;
  std::optional<util::SocketAddress> candidate_address;
  std::uint64_t decision_id = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t budget_ms = 0;
  std::uint32_t destination_kind = 0;
  std::uint32_t candidate_source = 0;
  std::uint32_t route_fallback_reason = 0;
  std::uint8_t selection_mode = 1;
  std::uint8_t decision_source = 0;
  std::uint8_t decision_reason = 0;
  std::uint8_t selection = kSelectionOverlay;
  std::uint8_t direct_reason = 255;

  bool selects_overlay() const { return selection == kSelectionOverlay; }
};

using DecisionSender = rt::mpsc::Sender<ForwardingDecision>;
using DecisionReceiver = rt::mpsc::Receiver<ForwardingDecision>;

// What the loop gives a new decision task.
struct ForwardingDecisionRequest {
  util::SocketAddress destination;
  std::uint64_t decision_id = 0;
  std::uint64_t requested_at_ms = 0;
  rt::CancellationToken token;
  DecisionSender decisions;
};

// Log names of the coded fields; "unknown" outside their tables.
std::string_view destination_kind_name(std::uint32_t code);
std::string_view decision_source_name(std::uint8_t code);
std::string_view decision_reason_name(std::uint8_t code);

}  // namespace tolv::runtime
