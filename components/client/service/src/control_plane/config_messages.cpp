/*
 * Decodes configuration from the control plane and publishes it on the bypass, relay-catalogue and
 * chaos channels of a ConfigEventsState, and applies the packet-analysis policy to the
 * connection's session. WebSocket text goes through handle_config_websocket_message, which checks
 * the protocol version and dispatches on the payload. A snapshot overwrites the three stored
 * revisions and publishes every value. A change event publishes only when its revision is above
 * the stored one. The polled path, apply_polled_config, has no revisions: it compares each value
 * with the LastAppliedConfig the caller keeps between polls and publishes only what differs.
 */
#include "control_plane/config_messages.hpp"

#include <fmt/format.h>

#include "control_plane/packet_analysis_policy.hpp"
#include "corvan_admin_runtime_v1.pb.h"
#include "logging/log.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "state/client_core_state.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::control_plane {

namespace api = tolv::api::v1;

namespace {

void apply_policy(ConfigEventsState& events, const state::ApiSessionRef& session, bool has_policy,
                  const api::PacketAnalysisPolicy& policy) {
  // Without a session the policy is dropped, for both snapshots and change events.
  if (!session) return;
  // An absent policy is passed as a null pointer, so apply_packet_analysis_policy sees "no policy"
  // rather than a default-constructed message.
  apply_packet_analysis_policy(*events.client->state, *session, has_policy ? &policy : nullptr);
}

// A catalogue that cannot be converted must not hold back the rest of the
// configuration, or the same message fails again on every reconnect: its revision
// counts as applied, the channel keeps its last value, and the refusal is logged.
void apply_catalog_or_warn(ConfigEventsState& events, std::uint64_t revision, const api::SdrRelayCatalog* catalog) {
  if (auto applied = apply_sdr_relay_catalog_change(events, catalog); !applied) {
    TOLV_WARN(kConfigLogTarget, "tolv api relay catalogue rejected",
              {{"revision", revision}, {"error", applied.error()}});
  }
}

void apply_snapshot(ConfigEventsState& events, const api::ClientConfigSnapshot& snapshot,
                    const state::ApiSessionRef& session) {
  apply_policy(events, session, snapshot.has_packet_analysis(), snapshot.packet_analysis());
  // A snapshot sets the revision even when it is lower than the stored one. For example, stored 7
  // and snapshot 3 leave 3, so a later change at revision 4 is applied.
  events.bypass_cidrs_revision = snapshot.bypass_cidrs_revision();
  events.bypass.send(BypassCidrs(snapshot.bypass_cidrs().begin(), snapshot.bypass_cidrs().end()));
  // The revision is stored before the conversion runs, which is what makes a rejected catalogue
  // count as applied.
  events.sdr_relay_catalog_revision = snapshot.sdr_relay_catalog_revision();
  apply_catalog_or_warn(events, snapshot.sdr_relay_catalog_revision(),
                        snapshot.has_sdr_relay_catalog() ? &snapshot.sdr_relay_catalog() : nullptr);
  // Without a chaos section the revision stays 0 and the config stays null, yet an update is still
  // published below.
  std::uint64_t revision = 0;
  const corvan::admin::runtime::v1::ChaosConfig* config = nullptr;
  if (snapshot.has_chaos_config()) {
    revision = snapshot.chaos_config().revision();
    // A zero revision leaves the stored counter as it was, so change events are still compared
    // against the last non-zero value.
    if (revision != 0) events.chaos_config_revision = revision;
    if (snapshot.chaos_config().has_config()) config = &snapshot.chaos_config().config();
  }
  events.chaos.send(validate_chaos_config(revision, config));
}

}  // namespace

std::expected<void, std::string> apply_sdr_relay_catalog_change(ConfigEventsState& events,
                                                                const api::SdrRelayCatalog* catalog) {
  // A missing catalogue publishes an empty document, which clears the channel instead of keeping
  // the old value.
  if (catalog == nullptr) {
    events.relay_catalog.send(RelayCatalogDocument());
    return {};
  }
  auto converted = convert_sdr_relay_catalog(*catalog);
  // On a conversion failure nothing is sent, and the caller decides whether to log.
  if (!converted) return std::unexpected(std::move(converted.error()));
  events.relay_catalog.send(RelayCatalogDocument(std::move(*converted)));
  return {};
}

void apply_chaos_config_change(ConfigEventsState& events, std::uint64_t revision,
                               const corvan::admin::runtime::v1::ChaosConfig* config) {
  events.chaos.send(validate_chaos_config(revision, config));
}

std::expected<bool, std::string> handle_config_websocket_message(ConfigEventsState& events, std::string_view text,
                                                                 const state::ApiSessionRef& session) {
  auto decoded = proto_json::decode_client_websocket_message(text);
  if (!decoded) return std::unexpected("decode TOLV API websocket message: " + decoded.error().display());
  const api::ClientWebSocketMessage& message = *decoded;
  // Any version other than 1 is an error, which ends the connection.
  if (message.protocol_version() != 1) {
    return std::unexpected(fmt::format("unsupported TOLV API websocket protocol version {}", message.protocol_version()));
  }
  switch (message.payload_case()) {
    case api::ClientWebSocketMessage::kConfigSnapshot:
      apply_snapshot(events, message.config_snapshot(), session);
      // False tells the reader that a snapshot arrived, which later resets the reconnect backoff.
      return false;
    case api::ClientWebSocketMessage::kBypassCidrsChanged: {
      const auto& change = message.bypass_cidrs_changed();
      // The comparison is strict: with 5 stored, a change at 5 is ignored and one at 6 is applied.
      // Ignored events still return true.
      if (change.revision() > events.bypass_cidrs_revision) {
        events.bypass_cidrs_revision = change.revision();
        events.bypass.send(BypassCidrs(change.bypass_cidrs().begin(), change.bypass_cidrs().end()));
      }
      return true;
    }
    case api::ClientWebSocketMessage::kSdrRelayCatalogChanged: {
      const auto& change = message.sdr_relay_catalog_changed();
      if (change.revision() > events.sdr_relay_catalog_revision) {
        events.sdr_relay_catalog_revision = change.revision();
        apply_catalog_or_warn(events, change.revision(),
                              change.has_sdr_relay_catalog() ? &change.sdr_relay_catalog() : nullptr);
      }
      return true;
    }
    case api::ClientWebSocketMessage::kChaosConfigChanged: {
      const auto& change = message.chaos_config_changed();
      if (change.revision() > events.chaos_config_revision) {
        events.chaos_config_revision = change.revision();
        apply_chaos_config_change(events, change.revision(), change.has_config() ? &change.config() : nullptr);
      }
      return true;
    }
    case api::ClientWebSocketMessage::kPacketAnalysisChanged: {
      const auto& change = message.packet_analysis_changed();
      // Packet-analysis changes carry no revision check and are applied every time they arrive.
      apply_policy(events, session, change.has_policy(), change.policy());
      return true;
    }
    // An unset payload leaves the switch and falls through to the error below.
    case api::ClientWebSocketMessage::PAYLOAD_NOT_SET:
      break;
  }
  return std::unexpected(std::string("TOLV API websocket message payload is empty"));
}

std::expected<void, std::string> apply_polled_config(ConfigEventsState& events, BypassCidrs bypass_cidrs,
                                                     const api::SdrRelayCatalog* catalog,
                                                     const api::ClientChaosConfigState* chaos,
                                                     LastAppliedConfig& last) {
  // An absent chaos state is validated as revision 0 with no config, the same as in a snapshot
  // without one.
  ChaosConfigUpdate chaos_update =
      chaos == nullptr ? validate_chaos_config(0, nullptr)
                       : validate_chaos_config(chaos->revision(), chaos->has_config() ? &chaos->config() : nullptr);
  // The document starts as an empty document, so an absent catalogue publishes an empty one, once,
  // like any other value.
  std::expected<RelayCatalogDocument, std::string> document = RelayCatalogDocument();
  if (catalog != nullptr) {
    auto converted = convert_sdr_relay_catalog(*catalog);
    if (converted) {
      document = RelayCatalogDocument(std::move(*converted));
    } else {
      document = std::unexpected(std::move(converted.error()));
    }
  }

  // An empty optional never equals a value, so the first poll publishes on all three channels.
  if (last.bypass_cidrs != bypass_cidrs) {
    events.bypass.send(bypass_cidrs);
    last.bypass_cidrs = std::move(bypass_cidrs);
  }
  // A failed conversion fails this test, so the catalogue is neither sent nor recorded in `last`,
  // and the next poll retries the comparison.
  if (document && (!last.sdr_relay_catalog || *last.sdr_relay_catalog != *document)) {
    events.relay_catalog.send(*document);
    last.sdr_relay_catalog = std::move(*document);
  }
  if (last.chaos != chaos_update) {
    events.chaos.send(chaos_update);
    last.chaos = std::move(chaos_update);
  }
  // The error is returned only after bypass and chaos have been handled.
  if (!document) return std::unexpected(std::move(document.error()));
  return {};
}

}  // namespace tolv::control_plane
