// The local API's messages on the wire: the schema's numbers and types, checked against
// the bytes the replies and requests must have.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvan_client_control_v1.pb.h"
#include "grpc/control_replies.hpp"
#include "grpc/tests/wire_bytes.hpp"
#include "proto/codec/codec.hpp"

namespace tolv::grpc {
namespace {

namespace telemetry_pb = ::corvan::client::session_telemetry::v1;

using test::b;
using test::wire;

// Each listed type has no fields in its descriptor, so its encoding must be empty; the type name
// is streamed into each failure so a broken entry can be told apart.
TEST(ReplyEncoding, FieldLessRepliesAreEmpty) {
  // Built by an immediately invoked lambda because an initializer list would have to copy the
  // unique_ptr elements, which cannot be copied.
  const std::vector<std::unique_ptr<google::protobuf::Message>> replies = [] {
    std::vector<std::unique_ptr<google::protobuf::Message>> v;
    v.push_back(std::make_unique<pb::NotifyDesktopWindowClosedResponse>());
    v.push_back(std::make_unique<pb::StartResponse>());
    v.push_back(std::make_unique<pb::StopResponse>());
    v.push_back(std::make_unique<pb::SetTolvApiSessionResponse>());
    v.push_back(std::make_unique<pb::ClearTolvApiSessionResponse>());
    v.push_back(std::make_unique<pb::ClearDesktopAuthSessionResponse>());
    v.push_back(std::make_unique<pb::ShutdownResponse>());
    v.push_back(std::make_unique<pb::EnableTargetProcessCaptureResponse>());
    v.push_back(std::make_unique<pb::DisableTargetProcessCaptureResponse>());
    return v;
  }();
  for (const auto& reply : replies) {
    EXPECT_EQ(reply->GetDescriptor()->field_count(), 0) << reply->GetTypeName();
    EXPECT_EQ(wire(*reply), "") << reply->GetTypeName();
  }
}

// Cases are collected first and compared in one loop at the end, each failure labelled by its
// `what` text.
TEST(ReplyEncoding, GoldenBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  std::vector<Case> cases;

  {
    pb::GetLossMitigationResponse r;
    r.mutable_preferences()->set_enabled(true);
    r.set_automatic_delay_ms(10);
    r.set_effective_delay_ms(10);
    // Preferences are field 1 (0x0A, length 2) holding enabled as 0x08 0x01; 0x10 0x0A and 0x18
    // 0x0A are fields 2 and 3 with the value 10.
    cases.push_back({"loss mitigation, no manual delay", wire(r),
                     b({0x0A, 0x02, 0x08, 0x01, 0x10, 0x0A, 0x18, 0x0A})});
    // A manual delay set to 0 is present, so the preferences grow to four bytes with 0x10 0x00,
    // while the effective delay of 0 drops out as a default.
    r.mutable_preferences()->set_manual_delay_ms(0);
    r.set_effective_delay_ms(0);
    cases.push_back({"loss mitigation, manual delay 0 is written", wire(r),
                     b({0x0A, 0x04, 0x08, 0x01, 0x10, 0x00, 0x10, 0x0A})});
  }
  {
    pb::ForwardJitterBufferSettings r;
    r.set_enabled(true);
    cases.push_back({"jitter buffer delay 0 is left out", wire(r), b({0x08, 0x01})});
  }
  {
    pb::GetDesktopAuthStatusResponse r;
    // mutable_status() alone creates an empty submessage, which is still written as tag 0x0A with
    // length 0.
    r.mutable_status();
    cases.push_back({"signed-out status still carries field 1", wire(r), b({0x0A, 0x00})});
  }
  {
    pb::WatchCoreLifetimeResponse alive;
    alive.set_alive(true);
    cases.push_back({"core alive", wire(alive), b({0x08, 0x01})});
    // alive false is the default, so the reply encodes to zero bytes.
    cases.push_back({"core no longer alive", wire(pb::WatchCoreLifetimeResponse()), ""});
  }
  {
    pb::GetForwardingSelectionModeResponse r;
    r.set_mode(pb::FORWARDING_SELECTION_MODE_AUTOMATIC);
    cases.push_back({"forwarding mode automatic", wire(r), b({0x08, 0x01})});
  }
  {
    pb::GetControlPlaneHealthResponse r;
    cases.push_back({"control plane disconnected", wire(r), ""});
    r.set_connected(true);
    r.set_control_plane_label("tolv-api");
    // The empty error message still appears as 0x1A 0x00, so this string field is written even
    // when empty once set.
    r.set_error_message("");
    cases.push_back({"control plane connected", wire(r),
                     b({0x08, 0x01, 0x12, 0x08}) + "tolv-api" + b({0x1A, 0x00})});
  }
  {
    pb::RunRouteTestResponse r;
    r.set_message("x");
    // 0x3A is field 7 with the length-delimited wire type (7 << 3 | 2 = 58).
    cases.push_back({"route test is field 7 alone", wire(r), b({0x3A, 0x01, 'x'})});
  }
  {
    pb::WatchLifecycleResponse r;
    r.set_state(pb::CLIENT_LIFECYCLE_STATE_ERRORED);
    r.set_error_type(2);
    r.set_error_code(6);
    // ERRORED is written as 10 (0x08 0x0A); 0x40 and 0x48 are the varint tags of fields 8 and 9.
    cases.push_back({"lifecycle errored", wire(r), b({0x08, 0x0A, 0x40, 0x02, 0x48, 0x06})});
    pb::WatchLifecycleResponse neg;
    neg.set_error_code(-1);
    // An int32 of -1 is sign-extended to 64 bits before varint encoding: nine bytes of 0xFF and a
    // final 0x01 after the tag.
    cases.push_back({"negative int32 takes ten bytes", wire(neg),
                     b({0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})});
  }
  {
    pb::WatchValveSdrReadinessResponse r;
    cases.push_back({"no usable valve route", wire(r), ""});
    r.set_readiness_generation(3);
    // 0x10 is the varint tag of field 2, so no field 1 is written here.
    cases.push_back({"readiness is field 2", wire(r), b({0x10, 0x03})});
  }
  {
    pb::GetLatestSessionOutcomeResponse r;
    cases.push_back({"no stored outcome", wire(r), ""});
    r.mutable_outcome();
    cases.push_back({"outcome without fields", wire(r), b({0x0A, 0x00})});
  }
  {
    pb::WatchWaitingMeasurementQualityResponse r;
    cases.push_back({"waiting quality item carrying nothing", wire(r), ""});
    r.mutable_unavailable()->set_destination_pop_id("fra");
    r.mutable_unavailable()->set_revision(7);
    // unavailable is field 2 (0x12, length 7), holding destination_pop_id as field 1 (0x0A, length
    // 3, "fra") and revision 7 as field 2.
    cases.push_back({"waiting quality notice", wire(r),
                     b({0x12, 0x07, 0x0A, 0x03}) + "fra" + b({0x10, 0x07})});
  }
  {
    pb::GeoLocation g;
    g.set_latitude(-0.0);
    // The test expects negative zero to be omitted like plain zero, while a NaN is written: tag
    // 0x29 (field 5, fixed64) plus eight payload bytes, left unchecked.
    cases.push_back({"negative zero is left out", wire(g), ""});
    g.set_latitude(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(wire(g).size(), 9u);
    EXPECT_EQ(wire(g)[0], 0x29);
  }
  {
    pb::MeasurementRouteResult route;
    route.set_rtt_ewma_ms(0.0);
    route.set_jitter_ewma_ms(0.0);
    // Both doubles are written even at 0.0, as fields 5 and 6 with fixed64 tags 0x29 and 0x31,
    // each followed by eight zero bytes.
    cases.push_back({"optional doubles held as 0.0 are written", wire(route),
                     b({0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0, 0, 0, 0, 0, 0, 0, 0})});
  }

  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.what;
}

TEST(ReplyEncoding, OptionalCountHasThreeForms) {
  struct Case {
    OptionalCountValue value;
    std::string measurement;  // field 30 of GetMeasurementResponse
    std::string quality;      // field 20 of WaitingMeasurementQuality
  };
  // Rows: absent writes nothing; empty writes the tag and length 0; 0 writes its value field as
  // 0x08 0x00; 300 becomes varint 0xAC 0x02. 0xF2 0x01 is 30 << 3 | 2 = 242 as a two-byte varint,
  // 0xA2 0x01 likewise for field 20.
  const Case cases[] = {
      {std::nullopt, "", ""},
      {std::optional<std::uint32_t>{}, b({0xF2, 0x01, 0x00}), b({0xA2, 0x01, 0x00})},
      {std::optional<std::uint32_t>{0}, b({0xF2, 0x01, 0x02, 0x08, 0x00}),
       b({0xA2, 0x01, 0x02, 0x08, 0x00})},
      {std::optional<std::uint32_t>{300}, b({0xF2, 0x01, 0x03, 0x08, 0xAC, 0x02}),
       b({0xA2, 0x01, 0x03, 0x08, 0xAC, 0x02})},
  };
  for (const auto& c : cases) {
    pb::GetMeasurementResponse measurement;
    // Seeded with 9 so the nullopt row proves the field is cleared and the empty row proves the
    // old value does not survive inside the submessage.
    set_optional_count(measurement, OptionalCountValue{std::optional<std::uint32_t>{9}});
    set_optional_count(measurement, c.value);  // replaces what was there
    EXPECT_EQ(wire(measurement), c.measurement);
    pb::WaitingMeasurementQuality quality;
    set_optional_count(quality, c.value);
    EXPECT_EQ(wire(quality), c.quality);
  }
}

TEST(ReplyEncoding, LifecycleGoesThroughItsTable) {
  using L = state::ClientLifecycle;
  // The wire numbers skip 5 and 9, and the internal order differs, so each pair is checked by
  // value rather than by position.
  const std::pair<L, int> table[] = {
      {L::Idle, 1},      {L::Configured, 2}, {L::Running, 3},      {L::Stopping, 4},
      {L::Preparing, 6}, {L::Ready, 7},      {L::Intercepting, 8}, {L::Errored, 10},
  };
  for (const auto& [lifecycle, value] : table) {
    EXPECT_EQ(static_cast<int>(client_lifecycle_state(lifecycle)), value)
        << static_cast<int>(lifecycle);
  }
}

TEST(ReplyEncoding, SharedRepliesAreOneMessageType) {
  // Reused session-telemetry messages keep their own layout.
  telemetry_pb::ClientPreferences prefs;
  // enabled_game_modes is field 1 of the telemetry message; each element is written as tag 0x0A
  // followed by its length, 10 for "cs2_pendra".
  prefs.add_enabled_game_modes("cs2_pendra");
  EXPECT_EQ(wire(prefs), b({0x0A, 0x0A}) + "cs2_pendra");
  pb::ListRecentTrafficSessionsResponse sessions;
  // An added element with no fields still takes a tag and a zero length.
  sessions.add_sessions();
  EXPECT_EQ(wire(sessions), b({0x0A, 0x00}));
}

// ---------------------------------------------------------------------------
// Requests

TEST(RequestDecoding, ErrorTextsNameTheSchemaFields) {
  // dest_port sent as a string
  auto route = proto_codec::decode<pb::RunRouteTestRequest>(b({0x12, 0x01, 'x'}));
  // 0x12 is field 2 with the length-delimited wire type, but dest_port expects a varint, so
  // decoding fails with a text that uses the schema's message and field names.
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().display(),
            "failed to decode Protobuf message: RunRouteTestRequest.dest_port: invalid wire type: "
            "LengthDelimited (expected Varint)");

  // a client_id that is not UTF-8 inside the config of an install request
  auto install = proto_codec::decode<pb::InstallDesktopAuthSessionRequest>(
      b({0x0A, 0x03, 0x0A, 0x01, 0xFF}));
  // The nested failure is reported innermost first: the inner message's client_id, then the
  // enclosing config field; 0xFF never occurs in valid UTF-8.
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().display(),
            "failed to decode Protobuf message: DesktopOAuthConfig.client_id: "
            "InstallDesktopAuthSessionRequest.config: invalid string value: data is not UTF-8 "
            "encoded");
}

TEST(RequestDecoding, PresenceAndMergeRulesOfTheSchema) {
  // launch_on_startup sent as false is still marked present while the unsent
  // start_tunnel_on_startup is not, so these fields keep explicit presence.
  auto startup = proto_codec::decode<pb::SetStartupPreferencesRequest>(b({0x08, 0x00}));
  ASSERT_TRUE(startup);
  EXPECT_TRUE(startup->has_launch_on_startup());
  EXPECT_FALSE(startup->launch_on_startup());
  EXPECT_FALSE(startup->has_start_tunnel_on_startup());

  auto loss = proto_codec::decode<pb::LossMitigationPreferences>(b({0x10, 0x00}));
  ASSERT_TRUE(loss);
  // manual_delay_ms received as 0 is present, matching how the encoder writes it.
  EXPECT_TRUE(loss->has_manual_delay_ms());

  // uint32 keeps the low 32 bits of 4294967297
  auto overrides = proto_codec::decode<pb::SetRoutingTestOverridesRequest>(
      b({0x20, 0x81, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(overrides);
  // The varint is 1 from its first byte plus 0x10 shifted left by 28, which is 2^32; keeping the
  // low 32 bits leaves 1.
  EXPECT_EQ(overrides->exact_route_hops(), 1u);

  // config sent twice merges
  auto install = proto_codec::decode<pb::InstallDesktopAuthSessionRequest>(
      b({0x0A, 0x03, 0x0A, 0x01, 'c', 0x0A, 0x03, 0x22, 0x01, 's'}));
  ASSERT_TRUE(install);
  // The first config carries client_id (field 1), the second scopes (0x22, field 4); merging keeps
  // both.
  EXPECT_EQ(install->config().client_id(), "c");
  EXPECT_EQ(install->config().scopes(), "s");

  // an unknown mode number is kept
  auto mode = proto_codec::decode<pb::SetForwardingSelectionModeRequest>(b({0x08, 0x07}));
  ASSERT_TRUE(mode);
  // The number 7 survives decoding as is, without being rejected or reset to a default.
  EXPECT_EQ(static_cast<int>(mode->mode()), 7);
}

}  // namespace
}  // namespace tolv::grpc
