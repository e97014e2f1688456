#pragma once
// Binary entry points of the analytics events (package tolv.api.v1): the client-event
// outbox of the telemetry database stores each `AnalyticsEvent` in this form, and its
// per-session location snapshots each `SessionContext`. Everything goes through the
// generic codec (proto/codec/codec.hpp); this header names the operations the store
// calls.
//
//   std::vector<std::uint8_t> row = analytics_event_encode_to_vec(event);
//   auto back = analytics_event_decode(row);
//   if (!back) log("decode client event: " + back.error().display());

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "proto/codec/codec.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::proto_analytics_event {

namespace pb = tolv::api::v1;
using proto_codec::ProtobufDecodeError;

// The whole input as one event, nesting budget 100. Unknown fields are dropped; of
// payload members, a later one of the same kind merges into the held one and one of
// another kind replaces it.
std::expected<pb::AnalyticsEvent, ProtobufDecodeError> analytics_event_decode(
    std::span<const std::uint8_t> bytes);

// The exact length of analytics_event_encode_to_vec(event).
std::uint64_t analytics_event_encoded_len(const pb::AnalyticsEvent& event);

// The event's encoding in a vector of exactly its length; an event without id or
// payload is encoded all the same (completeness is the caller's check).
std::vector<std::uint8_t> analytics_event_encode_to_vec(const pb::AnalyticsEvent& event);

// Merges payload member `number` (10 to 25), whose key has been read, from `input` into
// `event`: into the held member when it is of the same kind, otherwise into a fresh
// member that replaces the held one only once it decoded. `budget` is the event's field
// budget (kRecursionBudget at the top level). `input` is advanced past the member on
// success. Adds no path step; a number that names no member is skipped as unknown.
std::expected<void, ProtobufDecodeError> analytics_event_payload_merge(
    pb::AnalyticsEvent& event, std::uint32_t number, proto_codec::WireType wire,
    std::span<const std::uint8_t>& input, std::uint32_t budget);

// Appends the payload member's key, length and fields to `out`; nothing when no
// payload is set.
void analytics_event_payload_encode(const pb::AnalyticsEvent& event, std::vector<std::uint8_t>& out);

// A location snapshot as a top-level message, nesting budget 100.
std::expected<pb::SessionContext, ProtobufDecodeError> session_context_decode(
    std::span<const std::uint8_t> bytes);

// The body length, which is also the length prefix of the `session` field of
// SessionStarted and SessionEnded.
std::uint64_t session_context_encoded_len(const pb::SessionContext& context);

std::vector<std::uint8_t> session_context_encode_to_vec(const pb::SessionContext& context);

}  // namespace tolv::proto_analytics_event
