/*
 * Drives the waiting measurement service methods against a fake controller and checks three
 * things. Target lists must reach the controller untouched, each failure kind must map to its
 * status, and successful replies must match exact wire bytes. The quality conversion is checked
 * against golden protobuf bytes. WaitingQualityReplies is fed a sequence of snapshots, and each
 * call's output is checked against the state kept from earlier calls. The watch method must first
 * replay the controller's current value, then stay pending; with no controller it ends.
 */
#include <gtest/gtest.h>

#include "corvan_client_control_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "grpc/waiting_quality.hpp"
#include "grpc/tests/wire_bytes.hpp"
#include "proto/codec/codec.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "state/client_core_state.hpp"

namespace tolv::grpc {
namespace {

using probe_runners::WaitingQualitySnapshot;
using probe_runners::WaitingTargetsFailure;
using probe_runners::WaitingTargetStatus;

using test::b;
using test::wire;

// Start and stop always succeed, and route tests answer with the not-started text. Setting targets
// records the list and returns the preset answer. Quality watches subscribe to one shared sender.
class WaitingFakeController final : public runtime::RuntimeControl {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> start_runtime() override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> stop_runtime() override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::string> runtime_route_test(runtime::RouteTestRequest) override {
    co_return std::string(runtime::kRuntimeNotStarted);
  }
  boost::asio::awaitable<runtime::WaitingTargetsResult> runtime_set_waiting_measurement_targets(
      std::vector<probe_runners::WaitingMeasurementTarget> targets) override {
    // Keeps a copy so each case can check that the service handed the list over exactly as it was
    // sent.
    received = targets;
    co_return answer;
  }
  std::optional<runtime::WaitingQualityWatch> waiting_measurement_quality() const override {
    // Every call makes a new subscription on the same sender. The stream test sends a value before
    // watching and still sees it first.
    return quality.subscribe();
  }

  // Defaults to a failure with a default-constructed WaitingTargetsFailure. Each case overwrites
  // it before calling the service.
  runtime::WaitingTargetsResult answer = std::unexpected(WaitingTargetsFailure{});
  std::vector<probe_runners::WaitingMeasurementTarget> received;
  // Only the sending half is kept, starting from an empty snapshot. Tests push later values
  // through quality.send.
  rt::watch::Sender<probe_runners::WaitingQualityRef> quality =
      rt::watch::channel<probe_runners::WaitingQualityRef>(std::make_shared<const WaitingQualitySnapshot>()).first;
};

TEST(WaitingMeasurementMethods, TargetFailuresMapToTheirStatusesAndTheReplyCarriesTheRevision) {
  rt::Runtime runtime(2);
  runtime.start();
  using Kind = WaitingTargetsFailure::Kind;
  struct Case {
    const char* what;
    runtime::WaitingTargetsResult answer;
    StatusCode code;
    std::string text;
  };
  // The four failure cases cover each kind, with two texts for unavailable. The "taken" case
  // answers with one target, "fra"/"pendra"/"cs2", and generation 300.
  const Case cases[] = {
      {"refused list", std::unexpected(WaitingTargetsFailure{Kind::invalid_argument, "game_id must not be empty"}),
       StatusCode::kInvalidArgument, "game_id must not be empty"},
      {"no run", std::unexpected(WaitingTargetsFailure{Kind::not_running, "client runtime is not running"}),
       StatusCode::kFailedPrecondition, "client runtime is not running"},
      {"runner gone", std::unexpected(WaitingTargetsFailure{Kind::unavailable, "waiting measurement runner stopped"}),
       StatusCode::kUnavailable, "waiting measurement runner stopped"},
      {"runner silent",
       std::unexpected(WaitingTargetsFailure{Kind::unavailable, "waiting measurement runner did not reply"}),
       StatusCode::kUnavailable, "waiting measurement runner did not reply"},
      {"taken", probe_runners::WaitingTargetsReply{{{"fra", "pendra", "cs2"}}, 300}, StatusCode::kOk, ""},
  };
  for (const Case& c : cases) {
    // A fresh controller per case keeps received limited to this call's list.
    auto controller = std::make_shared<WaitingFakeController>();
    controller->answer = c.answer;
    ClientControlServiceParts parts;
    parts.state = state::new_client_core_state(7);
    parts.runtime = controller;
    ClientControlService service(parts);
    Request<pb::SetWaitingMeasurementTargetsRequest> request;
    pb::WaitingMeasurementTarget* t = request.message.add_targets();
    // The padded id checks that the service itself neither trims nor rejects it.
    t->set_destination_pop_id(" fra ");
    t->set_game_id("cs2");
    t->set_provider("pendra");
    const auto set = rt::block_on(runtime.executor(), service.set_waiting_measurement_targets(std::move(request)));
    ASSERT_EQ(controller->received.size(), 1u) << c.what;
    EXPECT_EQ(controller->received[0], (probe_runners::WaitingMeasurementTarget{" fra ", "pendra", "cs2"}))
        << c.what << ": handed over as asked; the controller checks it";
    if (c.code == StatusCode::kOk) {
      ASSERT_TRUE(set) << c.what;
      // Field 1 (tag 0x0A) holds 18 bytes: 0x0A 03 "fra" (5), 0x12 03 "cs2" (5) and 0x1A 06
      // "pendra" (8). Field 2 (tag 0x10) holds 300, encoded as 0xAC 0x02: the low seven bits 0x2C
      // plus the continuation bit, then 2.
      EXPECT_EQ(wire(set->message),
                b({0x0A, 0x12, 0x0A, 0x03}) + "fra" + b({0x12, 0x03}) + "cs2" + b({0x1A, 0x06}) + "pendra" +
                    b({0x10, 0xAC, 0x02}));
    } else {
      ASSERT_FALSE(set) << c.what;
      // Both the code and the controller's text must pass through unchanged.
      EXPECT_EQ(set.error().code, c.code) << c.what;
      EXPECT_EQ(set.error().message, c.text) << c.what;
    }
  }

  // Without a controller the list is still checked; a valid one finds no runner.
  ClientControlServiceParts parts;
  parts.state = state::new_client_core_state(7);
  ClientControlService service(parts);
  Request<pb::SetWaitingMeasurementTargetsRequest> blank;
  // A lone non-breaking space must be refused as empty, which shows the validator's blank check
  // goes beyond ASCII spaces.
  blank.message.add_targets()->set_destination_pop_id("\u00A0");
  const auto refused = rt::block_on(runtime.executor(), service.set_waiting_measurement_targets(std::move(blank)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::kInvalidArgument);
  EXPECT_EQ(refused.error().message, "destination_pop_id must not be empty");
  Request<pb::SetWaitingMeasurementTargetsRequest> none;
  // An empty list passes validation and then finds no runner.
  const auto empty = rt::block_on(runtime.executor(), service.set_waiting_measurement_targets(std::move(none)));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, StatusCode::kUnavailable);
}

TEST(WaitingQualityConversion, GoldenBytesByOrderAndType) {
  WaitingTargetStatus status;
  status.destination_pop_id = "fra";
  status.revision = 7;
  status.route_generation = 2;
  status.selected_transport = 1;
  status.updated_at_ms = 300;
  status.unsettled = true;
  status.route_fingerprint = "fp";
  probe_runners::WaitingWindowReport direct;
  direct.loss_pct = 25.0;
  direct.received = 3;
  direct.samples = 4;
  direct.lost = 1;
  direct.sampled_at_unix_ms = 9;
  status.direct = direct;
  probe_runners::RouteSummary route;
  route.route_id = 5;
  route.texts = {"n", "", "", "", ""};
  status.route_entries = {route};
  status.plan_texts = {"t1", "", "", "", ""};
  status.detail = "d";
  status.settle_state = 2;
  status.spare_text = "s";
  state::DecisionRecord explanation;
  explanation.set_selected_transport(2);
  status.selection_explanation = explanation;
  status.overlay_value = 10;

  // Each tag byte is the field number shifted left by three, ORed with the wire type. Fields from
  // 16 up need two tag bytes, for example 0x82 0x01 for field 16. The double 25.0 is the
  // little-endian fixed64 after tag 0x19. The empty route and plan texts produce no bytes, and
  // fields 9 and 12 to 15 do not appear.
  const std::string expected =
      b({0x0A, 0x03}) + "fra" +                                               // 1 destination
      b({0x10, 0x07}) +                                                       // 2 revision stamp
      b({0x18, 0x02}) +                                                       // 3 route_generation
      b({0x20, 0x01}) +                                                       // 4 selected transport
      b({0x28, 0xAC, 0x02}) +                                                 // 5 updated_at
      b({0x30, 0x01}) +                                                       // 6 unsettled
      b({0x3A, 0x02}) + "fp" +                                                // 7 fingerprint
      b({0x42, 0x11, 0x19, 0, 0, 0, 0, 0, 0, 0x39, 0x40,                      // 8 direct: loss 25
         0x28, 0x03, 0x30, 0x04, 0x38, 0x01, 0x50, 0x09}) +                   //   received, samples, lost, at
      b({0x52, 0x05, 0x08, 0x05, 0x12, 0x01}) + "n" +                         // 10 route entries
      b({0x5A, 0x02}) + "t1" +                                                // 11 first plan text
      b({0x82, 0x01, 0x01}) + "d" +                                           // 16 detail
      b({0x88, 0x01, 0x02}) +                                                 // 17 settle state
      b({0x92, 0x01, 0x01}) + "s" +                                           // 18 spare text
      b({0x9A, 0x01, 0x02, 0x08, 0x02}) +                                     // 19 explanation
      b({0xA2, 0x01, 0x02, 0x08, 0x0A});                                      // 20 overlay value
  EXPECT_EQ(wire(waiting_measurement_quality(status)), expected);

  // The bare status of a target without a generation.
  WaitingTargetStatus bare;
  bare.destination_pop_id = "fra";
  // Fields 6 and 17 still appear, with the values 1 and 2, even though this test sets neither of
  // them.
  EXPECT_EQ(wire(waiting_measurement_quality(bare)),
            b({0x0A, 0x03}) + "fra" + b({0x30, 0x01}) + b({0x88, 0x01, 0x02}));
}

// Builds a snapshot whose status entries carry only an id, together with the given pending ids and
// revision.
std::shared_ptr<const WaitingQualitySnapshot> snapshot_of(std::vector<std::string> with_status, std::vector<std::string> pending,
                                                    std::uint64_t revision) {
  auto s = std::make_shared<WaitingQualitySnapshot>();
  for (std::string& id : with_status) {
    WaitingTargetStatus status;
    status.destination_pop_id = std::move(id);
    s->statuses.push_back(std::move(status));
  }
  s->pending = std::move(pending);
  s->revision = revision;
  return s;
}

// "q:<id>" for a quality reply, "u:<id>@<revision>" for an unavailable one.
std::vector<std::string> shown(const std::vector<pb::WatchWaitingMeasurementQualityResponse>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies) {
    if (r.has_quality()) out.push_back("q:" + r.quality().destination_pop_id());
    if (r.has_unavailable()) {
      out.push_back("u:" + r.unavailable().destination_pop_id() + "@" + std::to_string(r.unavailable().revision()));
    }
  }
  return out;
}

TEST(WaitingQualityStream, RepliesFollowTheValuesTheStreamSaw) {
  using V = std::vector<std::string>;
  // One instance serves every call below, so each expectation depends on what earlier calls
  // already reported.
  WaitingQualityReplies replies;
  EXPECT_EQ(shown(replies(snapshot_of({"b", "c"}, {"a", "a2"}, 3))), (V{"q:b", "q:c", "u:a@3", "u:a2@3"}))
      << "first value: entries, then pending";
  // Pending "a" was already reported at revision 3, so it is not sent again. "a2" drops out
  // without any reply.
  EXPECT_EQ(shown(replies(snapshot_of({"b", "c"}, {"a"}, 3))), (V{"q:b", "q:c"}))
      << "same revision: pending ids are not repeated";
  // "b" had an entry in the previous value and has none now, so it is reported as unavailable at
  // the current revision.
  EXPECT_EQ(shown(replies(snapshot_of({"c"}, {"a"}, 3))), (V{"u:b@3", "q:c"})) << "b lost its entry";
  EXPECT_EQ(shown(replies(snapshot_of({"c"}, {"z", "a"}, 4))), (V{"u:a@4", "u:z@4", "q:c"}))
      << "revision moved: the pending ids, sorted";
  // "c" both lost its entry and is pending at the new revision, yet it produces a single reply.
  EXPECT_EQ(shown(replies(snapshot_of({}, {"c"}, 5))), (V{"u:c@5"})) << "lost and pending at once: once";
  // No entries, nothing newly lost and no pending ids at an unchanged revision produce an empty
  // reply list.
  EXPECT_EQ(shown(replies(snapshot_of({}, {}, 5))), V{}) << "nothing changed: nothing sent";
}

TEST(WaitingQualityStream, TheMethodStartsWithTheCurrentValueAndNeedsNoRun) {
  rt::Runtime runtime(2);
  runtime.start();
  auto controller = std::make_shared<WaitingFakeController>();
  // The value is in place before the watch begins. The first polls must replay it without any
  // further send.
  controller->quality.send(snapshot_of({"fra"}, {"ams"}, 2));
  ClientControlServiceParts parts;
  parts.state = state::new_client_core_state(7);
  parts.runtime = controller;
  ClientControlService service(parts);
  auto watched = rt::block_on(runtime.executor(), service.watch_waiting_measurement_quality({}));
  ASSERT_TRUE(watched);
  ASSERT_TRUE(watched->stream);
  std::vector<pb::WatchWaitingMeasurementQualityResponse> got;
  for (int i = 0; i < 2; ++i) {
    auto next = watched->stream->poll_next();
    ASSERT_TRUE(std::holds_alternative<pb::WatchWaitingMeasurementQualityResponse>(next));
    got.push_back(std::get<pb::WatchWaitingMeasurementQualityResponse>(std::move(next)));
  }
  EXPECT_EQ(shown(got), (std::vector<std::string>{"q:fra", "u:ams@2"}));
  // Once the current value is drained the stream waits rather than ending, because the
  // controller's sender is still alive.
  EXPECT_TRUE(std::holds_alternative<StreamPending>(watched->stream->poll_next()));

  // Without a controller: no value to show, and the stream ends.
  ClientControlServiceParts bare;
  bare.state = state::new_client_core_state(7);
  ClientControlService without(bare);
  auto ended = rt::block_on(runtime.executor(), without.watch_waiting_measurement_quality({}));
  ASSERT_TRUE(ended);
  // With no controller the first poll ends the stream, and the empty snapshot behind it yields no
  // replies.
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(ended->stream->poll_next()));
}

}  // namespace
}  // namespace tolv::grpc
