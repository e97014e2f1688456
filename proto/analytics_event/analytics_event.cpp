/*
 * Binds the generic proto_codec decode, encode and length helpers to AnalyticsEvent and
 * SessionContext, and handles the payload oneof through reflection. analytics_event_payload_merge
 * finds the member by field number. It merges into the held member when that number equals
 * payload_case; otherwise it decodes into a fresh message and installs it only after decoding
 * succeeds. analytics_event_payload_encode writes the set member, if any, through
 * encode_field_append.
 */
#include "proto/analytics_event/analytics_event.hpp"

#include <memory>

namespace tolv::proto_analytics_event {

namespace gp = google::protobuf;

std::expected<pb::AnalyticsEvent, ProtobufDecodeError> analytics_event_decode(
    std::span<const std::uint8_t> bytes) {
  return proto_codec::decode<pb::AnalyticsEvent>(bytes);
}

std::uint64_t analytics_event_encoded_len(const pb::AnalyticsEvent& event) {
  return proto_codec::encoded_length(event);
}

std::vector<std::uint8_t> analytics_event_encode_to_vec(const pb::AnalyticsEvent& event) {
  return proto_codec::encode(event);
}

std::expected<void, ProtobufDecodeError> analytics_event_payload_merge(
    pb::AnalyticsEvent& event, std::uint32_t number, proto_codec::WireType wire,
    std::span<const std::uint8_t>& input, std::uint32_t budget) {
  // Unknown numbers and fields outside a real oneof are both skipped as unknown, with the same
  // budget.
  const gp::FieldDescriptor* member =
      pb::AnalyticsEvent::descriptor()->FindFieldByNumber(static_cast<int>(number));
  if (member == nullptr || member->real_containing_oneof() == nullptr) {
    return proto_codec::skip_field(wire, number, input, budget);
  }
  const gp::Reflection* reflection = event.GetReflection();
  // payload_case carries the member's field number, so a match means the incoming member is the
  // kind already held. Example: number 12 while feedback_submitted is set.
  if (static_cast<std::uint32_t>(event.payload_case()) == number) {
    return proto_codec::merge_nested(wire, *reflection->MutableMessage(&event, member), input, budget);
  }
  // The fresh message is created from the generated prototype of the member's type. The unique_ptr
  // frees it if the merge fails, leaving the event exactly as it was.
  std::unique_ptr<gp::Message> fresh(
      gp::MessageFactory::generated_factory()->GetPrototype(member->message_type())->New());
  if (auto merged = proto_codec::merge_nested(wire, *fresh, input, budget); !merged) return merged;
  // SetAllocatedMessage takes ownership of the fresh message and clears whichever other payload
  // member was set.
  reflection->SetAllocatedMessage(&event, fresh.release(), member);
  return {};
}

void analytics_event_payload_encode(const pb::AnalyticsEvent& event, std::vector<std::uint8_t>& out) {
  const auto number = static_cast<std::uint32_t>(event.payload_case());
  // 0 is PAYLOAD_NOT_SET; out is then left unchanged.
  if (number == 0) return;
  const gp::FieldDescriptor* member =
      pb::AnalyticsEvent::descriptor()->FindFieldByNumber(static_cast<int>(number));
  proto_codec::encode_field_append(number, event.GetReflection()->GetMessage(event, member), out);
}

std::expected<pb::SessionContext, ProtobufDecodeError> session_context_decode(
    std::span<const std::uint8_t> bytes) {
  return proto_codec::decode<pb::SessionContext>(bytes);
}

std::uint64_t session_context_encoded_len(const pb::SessionContext& context) {
  return proto_codec::encoded_length(context);
}

std::vector<std::uint8_t> session_context_encode_to_vec(const pb::SessionContext& context) {
  return proto_codec::encode(context);
}

}  // namespace tolv::proto_analytics_event
