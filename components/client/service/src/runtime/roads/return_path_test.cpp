/*
 * Drives return_path_accept through scripted arrival lists and compares each call's answer,
 * written as text, with the expected one. Each Case runs on a fresh ReturnFlowState built from its
 * first arrival's settings, so no two cases share a window. The last two tests build their state
 * by hand and read its fields directly to check the held-payload bound and the rate-limited
 * obsolete warning.
 */
#include "runtime/roads/return_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
namespace ra = return_acceptance;

// What one call answered, as text: "deliver 10", "list [2,3,4]", "buffered", ...
std::string describe(const ReturnAcceptance& a) {
  // The tag alternatives carry no data, so each is named by its kind alone; only Deliver and
  // DeliverList go on below.
  if (std::holds_alternative<ra::Buffered>(a)) return "buffered";
  if (std::holds_alternative<ra::Duplicate>(a)) return "duplicate";
  if (std::holds_alternative<ra::Obsolete>(a)) return "obsolete";
  if (std::holds_alternative<ra::UnconfirmedJump>(a)) return "unconfirmed";
  if (auto* d = std::get_if<ra::Deliver>(&a)) {
    // Shows the sequence and the first byte of the payload it points at, e.g. sequence 1034
    // carrying byte 10 gives "deliver 1034:10".
    return "deliver " + std::to_string(d->sequence) + ":" + std::to_string(d->payload[0]);
  }
  // Only DeliverList is left here. Each payload adds its first byte, with a comma before every one
  // but the first, so payloads starting 2, 3 and 4 give "list [2,3,4]" and an empty list gives
  // "list []".
  std::string out = "list [";
  for (const auto& p : std::get<ra::DeliverList>(a).payloads) {
    out += (out.back() == '[' ? "" : ",") + std::to_string(p[0]);
  }
  return out + "]";
}

// One call's inputs (sequence, wall-clock ms, route hold time and ordering) and the text describe
// must return for that call.
struct Arrival {
  std::uint64_t sequence;
  std::uint64_t at_ms;
  std::uint32_t hold_ms;
  bool ordered;
  std::string expect;
};

struct Case {
  std::string name;
  std::vector<Arrival> arrivals;
};

// Feeds each case's arrivals to a fresh flow; a payload's first byte is the
// low byte of its sequence, so lists show what is delivered.
void expect_arrivals(const std::vector<Case>& cases) {
  // Every call uses the same game and node addresses, so only sequence, time and settings change
  // between arrivals.
  const auto game = util::SocketAddress::v4(0x0A000001u, 27015);
  const auto node = util::SocketAddress::v4(0x7F000001u, 4000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes its settings from the first arrival, so every case needs at least one; later arrivals
    // may pass other settings to show how the flow reacts to a change.
    ReturnFlowState state(c.arrivals[0].hold_ms, c.arrivals[0].ordered);
    for (const auto& a : c.arrivals) {
      // The cast keeps the low byte: 1034 gives 10, 5002 gives 138 and 0xFFFFFFFF gives 255, which
      // is why those numbers follow the colon in the expected texts.
      const std::uint8_t byte = static_cast<std::uint8_t>(a.sequence);
      const std::vector<std::uint8_t> payload = {byte, 0xEE};
      EXPECT_EQ(describe(return_path_accept(state, game, node, a.sequence, a.at_ms, a.hold_ms, a.ordered, payload)),
                a.expect)
          << "sequence " << a.sequence;
    }
  }
}

// In "ordered gap ages out", 3 is held at t with hold 50. At t+60 it is released alone, and 5
// stays held behind the missing 4; 4 at t+61 then releases 4 and 5. With hold 0 a gap is never
// waited for. In plain mode, 9 after 11 is still delivered, while 30 after 100 is obsolete.
TEST(ReturnPathAccept, ArrivalSequences) {
  // A fixed wall-clock ms base. Cases add only small offsets to it, so only the differences
  // measured against the hold time matter.
  const auto t = 1'700'000'000'000ull;
  // A payload's first byte is its sequence, so lists show what is delivered.
  const std::vector<Case> cases = {
      {"plain", {{10, t, 0, false, "deliver 10:10"}, {11, t, 0, false, "deliver 11:11"},
                 {11, t, 0, false, "duplicate"}, {9, t, 0, false, "deliver 9:9"}}},
      {"plain far behind", {{100, t, 0, false, "deliver 100:100"}, {30, t, 0, false, "obsolete"}}},
      {"ordered gap fills", {{1, t, 50, true, "deliver 1:1"}, {3, t, 50, true, "buffered"},
                             {4, t + 10, 50, true, "buffered"}, {2, t + 20, 50, true, "list [2,3,4]"}}},
      {"ordered gap ages out", {{1, t, 50, true, "deliver 1:1"}, {3, t, 50, true, "buffered"},
                                {5, t + 60, 50, true, "list [3]"}, {4, t + 61, 50, true, "list [4,5]"}}},
      {"ordered hold 0 releases at once", {{1, t, 0, true, "deliver 1:1"}, {3, t, 0, true, "list [3]"}}},
      {"ordered below next expected", {{7, t, 50, true, "deliver 7:7"}, {6, t, 50, true, "duplicate"},
                                       {9, t, 50, true, "buffered"}, {9, t, 50, true, "duplicate"}}},
      {"new hold time drops the held packets", {{1, t, 50, true, "deliver 1:1"}, {3, t, 50, true, "buffered"},
                                                {4, t, 60, true, "deliver 4:4"}, {2, t, 60, true, "duplicate"},
                                                {5, t, 60, true, "deliver 5:5"}}},
      {"switch to plain restarts the stream", {{1, t, 50, true, "deliver 1:1"}, {3, t, 50, true, "buffered"},
                                               {1, t, 50, false, "deliver 1:1"}}},
  };
  expect_arrivals(cases);
}

// Relay frames are not authenticated: a sequence far from the flow's stream
// moves the window only once further frames of its own stream confirm it.
TEST(ReturnPathAccept, FarSequencesNeedConfirmation) {
  // The cases pin the thresholds. 10 to 1034, 1024 ahead, still moves the window at once. 5000 is
  // delivered only at 5002, after 5001 and 5002 follow it. 5000, 6000 and 7000 lie too far from
  // one another to confirm anything, and a frame of the old stream in between cancels a pending
  // jump.
  const auto t = 1'700'000'000'000ull;
  constexpr std::uint64_t kTop = 0xFFFFFFFFull;  // the largest wire sequence
  // A far first frame and a restart from 0 are overtaken the same way: frames of the other stream
  // come back obsolete until two of them agree, as 1 and 2 do before 3 is delivered. In ordered
  // mode a confirmed jump also drops what was held, so the late 2 counts as a duplicate.
  const std::vector<Case> cases = {
      {"loss of up to the limit moves the window as always",
       {{10, t, 0, false, "deliver 10:10"}, {1034, t, 0, false, "deliver 1034:10"},
        {1035, t, 0, false, "deliver 1035:11"}, {11, t, 0, false, "obsolete"}}},
      {"reordering and duplicates near the stream",
       {{10, t, 0, false, "deliver 10:10"}, {12, t, 0, false, "deliver 12:12"}, {11, t, 0, false, "deliver 11:11"},
        {12, t, 0, false, "duplicate"}, {11, t, 0, false, "duplicate"}}},
      {"a far jump alone is dropped and the stream goes on",
       {{10, t, 0, false, "deliver 10:10"}, {kTop, t, 0, false, "unconfirmed"}, {11, t, 0, false, "deliver 11:11"},
        {12, t, 0, false, "deliver 12:12"}}},
      {"one far frame sent again and again confirms nothing",
       {{10, t, 0, false, "deliver 10:10"}, {kTop, t, 0, false, "unconfirmed"}, {kTop, t, 0, false, "unconfirmed"},
        {kTop, t, 0, false, "unconfirmed"}, {11, t, 0, false, "deliver 11:11"}}},
      {"a far jump confirmed by two more frames moves the stream",
       {{10, t, 0, false, "deliver 10:10"}, {5000, t, 0, false, "unconfirmed"}, {5001, t, 0, false, "unconfirmed"},
        {5002, t, 0, false, "deliver 5002:138"}, {5003, t, 0, false, "deliver 5003:139"},
        {11, t, 0, false, "obsolete"}}},
      {"a new frame of the stream between the far ones cancels the jump",
       {{10, t, 0, false, "deliver 10:10"}, {5000, t, 0, false, "unconfirmed"}, {11, t, 0, false, "deliver 11:11"},
        {5001, t, 0, false, "unconfirmed"}, {5002, t, 0, false, "unconfirmed"}, {12, t, 0, false, "deliver 12:12"}}},
      {"far frames out of reach of each other confirm nothing",
       {{10, t, 0, false, "deliver 10:10"}, {5000, t, 0, false, "unconfirmed"}, {6000, t, 0, false, "unconfirmed"},
        {7000, t, 0, false, "unconfirmed"}, {11, t, 0, false, "deliver 11:11"}}},
      {"a far first frame gives way to the flow's stream",
       {{kTop, t, 0, false, "deliver 4294967295:255"}, {1, t, 0, false, "obsolete"}, {2, t, 0, false, "obsolete"},
        {3, t, 0, false, "deliver 3:3"}, {4, t, 0, false, "deliver 4:4"}}},
      {"wrap-around, like an egress that counts from 0 again, costs two frames",
       {{kTop - 1, t, 0, false, "deliver 4294967294:254"}, {kTop, t, 0, false, "deliver 4294967295:255"},
        {0, t, 0, false, "obsolete"}, {1, t, 0, false, "obsolete"}, {2, t, 0, false, "deliver 2:2"},
        {3, t, 0, false, "deliver 3:3"}}},
      {"ordered: a far jump alone is neither held nor waited for",
       {{1, t, 50, true, "deliver 1:1"}, {kTop, t, 50, true, "unconfirmed"}, {2, t + 100, 50, true, "deliver 2:2"},
        {3, t + 200, 50, true, "deliver 3:3"}}},
      {"ordered: a confirmed jump restarts the stream and drops what was held",
       {{1, t, 50, true, "deliver 1:1"}, {3, t, 50, true, "buffered"}, {5000, t, 50, true, "unconfirmed"},
        {5001, t, 50, true, "unconfirmed"}, {5002, t, 50, true, "deliver 5002:138"},
        {5003, t, 50, true, "deliver 5003:139"}, {2, t, 50, true, "duplicate"}}},
  };
  expect_arrivals(cases);
}

TEST(ReturnPathAccept, HeldPayloadsAreBoundedButOrderingGoesOn) {
  // A hold of 1000 ms and a now_ms of 0 on every call stop anything from ageing out, so only the
  // arrival of 2 can release the held frames.
  ReturnFlowState state(1000, true);
  const util::SocketAddress game, node;
  const std::vector<std::uint8_t> p = {1};
  return_path_accept(state, game, node, 1, 0, 1000, true, p);
  // Buffers kMaxHeldReturnPayloads + 1 frames behind the gap at 2, one more than the payload store
  // takes; the window still records every one of those sequences.
  for (std::uint64_t s = 3; s < 3 + kMaxHeldReturnPayloads + 1; ++s) {
    ASSERT_TRUE(std::holds_alternative<ra::Buffered>(return_path_accept(state, game, node, s, 0, 1000, true, p)));
  }
  EXPECT_EQ(state.held_payloads.size(), kMaxHeldReturnPayloads);
  EXPECT_EQ(state.window.held.size(), kMaxHeldReturnPayloads + 1);
  // 2 fills the gap, and next_expected then moves past every sequence the window held, whether a
  // payload was stored for it or not.
  auto released = return_path_accept(state, game, node, 2, 0, 1000, true, p);
  ASSERT_TRUE(std::holds_alternative<ra::DeliverList>(released));
  // The arriving one plus every stored one; the last held sequence has no payload.
  EXPECT_EQ(std::get<ra::DeliverList>(released).payloads.size(), kMaxHeldReturnPayloads + 1);
  EXPECT_EQ(state.window.next_expected, 3 + kMaxHeldReturnPayloads + 1);
}

TEST(ReturnPathAccept, ObsoleteWarningIsLimitedPerFlowWithBurst) {
  // Captures WARN lines so the obsolete-drop warnings can be counted and their fields read.
  logging::CaptureSink capture(logging::Level::kWarn);
  ReturnFlowState state(0, false);
  const auto game = util::SocketAddress::v4(0x0A000001u, 27015);
  const auto node = util::SocketAddress::v4(0x7F000001u, 4000);
  const std::vector<std::uint8_t> p = {1};
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  // 1000 sets the stream. 900, which is 100 behind it, is then obsolete, and its warning is the
  // first one, with burst 1.
  return_path_accept(state, game, node, 1000, 0, 0, false, p, t0);
  EXPECT_TRUE(std::holds_alternative<ra::Obsolete>(return_path_accept(state, game, node, 900, 0, 0, false, p, t0)));
  // 901 and 902 fall inside the limiter interval and are only counted. 903 at t0+30s is written
  // with burst 3, standing for 901, 902 and 903.
  return_path_accept(state, game, node, 901, 0, 0, false, p, t0 + 10s);
  return_path_accept(state, game, node, 902, 0, 0, false, p, t0 + 29s);
  return_path_accept(state, game, node, 903, 0, 0, false, p, t0 + 30s);
  auto warns = capture.find("return dedup obsolete drop — path asymmetry");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].target, "tolv_service::transport::return_path");
  EXPECT_EQ(warns[0].field("burst"), "1");
  EXPECT_EQ(warns[0].field("seq"), "900");
  EXPECT_EQ(warns[0].field("game_addr"), "10.0.0.1:27015");
  EXPECT_EQ(warns[0].field("src"), "127.0.0.1:4000");
  EXPECT_EQ(warns[1].field("burst"), "3");
  EXPECT_EQ(warns[1].field("seq"), "903");
}

}  // namespace
}  // namespace tolv::runtime
