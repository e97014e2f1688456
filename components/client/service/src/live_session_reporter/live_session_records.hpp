#pragma once
// The records the live-session reporter sends, filled from the state store: the live
// session built from the published active route, which of its changes call for an
// immediate report, the final packet accounting of a traffic session, and the
// packet-analysis policy that goes with it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "state/sessions/active_route.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::live_session_reporter {

using UpsertLiveSessionRequest = ::tolv::api::v1::UpsertLiveSessionRequest;
using FinalizeLiveSessionRequest = ::tolv::api::v1::FinalizeLiveSessionRequest;
using PacketAccountingReport = ::tolv::api::v1::LiveSessionPacketAccountingReport;
using PacketAccountingObservation = ::tolv::api::v1::PacketAccountingObservation;
using PacketAnalysisPolicy = ::tolv::api::v1::PacketAnalysisPolicy;

// None when the active route is of a finalized traffic session, has no start time, no
// game server or no traffic session id, or travels neither over the overlay nor direct.
[[nodiscard]] std::optional<UpsertLiveSessionRequest> build_live_session_snapshot(state::ClientCoreState& state);

// Whether `next` calls for a report now: another session, start, route presence,
// transport, overlay session, target process, game server, egress node, or route ids.
[[nodiscard]] bool live_session_changed(const UpsertLiveSessionRequest* previous, const UpsertLiveSessionRequest& next);

// The final accounting of a traffic session from the finalized report or the current
// counters; advances `report_sequence` (saturating) only when it gives one.
[[nodiscard]] std::optional<PacketAccountingReport> final_packet_accounting(state::ClientCoreState& state,
                                                                            std::string_view traffic_session_id,
                                                                            std::uint64_t& report_sequence);

// The finalization of the live session `snapshot`: its id, route, start and stored
// packet-analysis policy, with `accounting` when there is one.
[[nodiscard]] FinalizeLiveSessionRequest finalize_live_session_request(
    const UpsertLiveSessionRequest& snapshot, std::optional<PacketAccountingReport> accounting);

// A report of `counters` numbered `report_sequence`.
[[nodiscard]] PacketAccountingReport packet_accounting_report(const state::PacketAccounting& counters,
                                                              std::uint64_t report_sequence);

// The four session-wide observations of the counters, in their fixed order.
[[nodiscard]] std::vector<PacketAccountingObservation> packet_accounting_observations(
    const state::PacketAccounting& counters);

// The stored policy while the slot's current capture records this traffic session for
// the slot's owner (or neither has an owner).
[[nodiscard]] std::optional<PacketAnalysisPolicy> live_session_packet_analysis(state::ClientCoreState& state,
                                                                               std::string_view traffic_session_id);

}  // namespace tolv::live_session_reporter
