#include "corvan_routing_v1.pb.h"
#include "proto/json/message_json.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::proto_json {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// A message member written by its own entry point, when present.
template <class M, void (*serialize)(const M&, std::string&)>
Status write_with_entry_point(const Message& message, const FieldDescriptor& field, JsonWriter& writer) {
  const auto& reflection = *message.GetReflection();
  if (!reflection.HasField(message, &field)) return {};
  writer.member(field.json_name());
  serialize(static_cast<const M&>(reflection.GetMessage(message, &field)), writer.buffer());
  return {};
}

std::expected<bool, JsonError> read_registration_state(JsonReader& reader, Message& message,
                                                       const FieldDescriptor& field) {
  auto state = deserialize_desktop_messaging_registration_state(reader);
  if (!state) return std::unexpected(std::move(state.error()));
  message.GetReflection()->SetEnumValue(&message, &field, *state);
  return true;
}

const FieldDescriptor* field_of(const google::protobuf::Descriptor* type, const char* name) {
  return type->FindFieldByName(name);
}

}  // namespace

// Every message whose JSON form departs from the mapping's rules registers its field or
// message hooks here, keyed by its generated descriptor. The members below keep the
// mapping's form; they go through the entry points their enclosing bodies are written
// and read with.
const HookTable& default_hooks() {
  static const HookTable table = [] {
    HookTable t;
    constexpr FieldHooks kPacketAnalysis{
        .write = write_with_entry_point<api::PacketAnalysisPolicy, serialize_packet_analysis_policy>};
    t.on_field(field_of(api::UpsertLiveSessionRequest::descriptor(), "packet_analysis"), kPacketAnalysis);
    t.on_field(field_of(api::FinalizeLiveSessionRequest::descriptor(), "packet_analysis"), kPacketAnalysis);
    t.on_field(field_of(api::RouteByDestinationAddrRequest::descriptor(), "traffic_session"),
               {.write = write_with_entry_point<routing_pb::TrafficSessionIdentity, serialize_traffic_session_identity>});
    t.on_field(field_of(api::DesktopMessagingRegistration::descriptor(), "state"), {.read = read_registration_state});
    return t;
  }();
  return table;
}

}  // namespace tolv::proto_json
