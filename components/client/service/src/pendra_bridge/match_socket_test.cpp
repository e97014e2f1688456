/*
 * Runs end-to-end tests of the match socket on a served bridge. A Python websockets client opens
 * one connection per row, sends that row's frames and reports whether a final ping got its pong.
 * The test then checks captured log lines, the observation channel, the match record and the
 * pending slot against what the rows should have caused. Tests that use raw sockets drive the
 * sampled log line by hand with the manual clock, and one test calls handle_match_state_text
 * directly to show how a full channel holds a connection.
 */
#include <algorithm>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "pendra_bridge/bridge_test_support.hpp"
#include "pendra_bridge/match_messages.hpp"
#include "state/state_test_support.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::pendra_bridge {
namespace {

using namespace std::chrono_literals;

// Each row on a connection of its own: its messages in order, then a ping. "open" when
// the pong came back (the connection kept reading), "closed" when the bridge ended it.
constexpr std::string_view kClient = R"py(
import asyncio, json, sys, websockets
port, rows = int(sys.argv[1]), json.load(open(sys.argv[2]))

async def run(row):
    try:
        async with websockets.connect("ws://127.0.0.1:%d/pendra-match" % port, origin="https://pendra.example",
                                      subprotocols=["pendra.match-state.v1"], compression=None,
                                      ping_interval=None, max_size=None) as ws:
            if ws.subprotocol != "pendra.match-state.v1":
                return "subprotocol " + str(ws.subprotocol)
            for m in row["send"]:
                if m["kind"] == "binary":
                    await ws.send(m["data"].encode())
                elif m["kind"] == "ping":
                    await asyncio.wait_for(await ws.ping(), 30)
                else:
                    await ws.send(m["data"])
            await asyncio.wait_for(await ws.ping(), 30)
            return "open"
    except websockets.ConnectionClosed:
        return "closed"

async def main():
    print(json.dumps([await run(row) for row in rows]))

asyncio.run(main())
)py";

struct Row {
  std::string what;
  std::vector<std::pair<std::string, std::string>> send;  // kind, data
  bool stays_open;
};

// The message is exactly `bytes` long: the head, then bytes - head.size() - 2 padding characters,
// then the two closing characters. Callers need bytes >= head.size() + 2.
std::string text_of_size(std::size_t bytes) {
  std::string head = R"({"state":"READY","userId":"abc_1","pad":")";
  return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
}

// The rows are serialized to JSON as the script's input, and the script prints one result per row.
// Output that is not a JSON array is recorded as a failure and yields no results, so the caller's
// size assertion fails too.
std::vector<std::string> run_rows(std::uint16_t port, const std::vector<Row>& rows) {
  boost::json::array json;
  for (const Row& row : rows) {
    boost::json::array send;
    for (const auto& [kind, data] : row.send) send.push_back(boost::json::object{{"kind", kind}, {"data", data}});
    json.push_back(boost::json::object{{"send", send}});
  }
  const std::string output = test::run_websocket_client(port, kClient, boost::json::serialize(json));
  std::vector<std::string> results;
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(output, ec);
  if (ec || !parsed.is_array()) {
    ADD_FAILURE() << "python3-websockets: " << output;
    return results;
  }
  for (const auto& v : parsed.as_array()) results.emplace_back(v.as_string());
  return results;
}

class MatchSocketTest : public ::testing::Test {
 protected:
  logging::CaptureSink capture{logging::Level::kInfo};
  test::BridgeParts parts;
  test::ServedBridge served{parts};
};

TEST_F(MatchSocketTest, EveryMessageKindEndsOrKeepsTheConnection) {
  const std::string valid = R"({"state":"SEARCHING","userId":"abc_1"})";
  auto text = [](std::string data) { return std::pair<std::string, std::string>{"text", std::move(data)}; };
  const std::vector<Row> rows{
      {"valid searching", {text(valid)}, true},
      {"searching with a match", {text(R"({"state":"SEARCHING","userId":"abc_1","matchId":"m1"})")}, false},
      {"ongoing without and with a match",
       {text(R"({"state":"ONGOING","userId":"abc_1"})"), text(R"({"state":"ONGOING","userId":"abc_1","matchId":"m-1"})")},
       true},
      {"snake case and extra members", {text(R"({"state":"READY","user_id":"abc_1","match_id":"m1","x":[1]})")}, true},
      {"null match id", {text(R"({"state":"SEARCHING","userId":"abc_1","matchId":null})")}, true},
      {"128-byte ids", {text(R"({"state":"READY","userId":")" + std::string(128, 'a') + R"(","matchId":")" +
                             std::string(128, 'Z') + "\"}")},
       true},
      {"a ping between messages", {text(valid), {"ping", "p"}, text(valid)}, true},
      {"4096 bytes", {text(text_of_size(4096))}, true},
      {"4097 bytes", {text(text_of_size(4097))}, false},
      {"not JSON", {text("hello")}, false},
      {"trailing text", {text(valid + " x")}, false},
      {"trailing white space", {text(valid + " \r\n\t")}, true},
      {"userId twice", {text(R"({"state":"READY","userId":"a","userId":"b"})")}, false},
      {"lower-case state", {text(R"({"state":"searching","userId":"abc_1"})")}, false},
      {"state after a space", {text(R"({"state":" READY","userId":"abc_1"})")}, false},
      {"unknown state", {text(R"({"state":"LOBBY","userId":"abc_1"})")}, false},
      {"no state", {text(R"({"userId":"abc_1"})")}, false},
      {"no user", {text(R"({"state":"READY"})")}, false},
      {"129-byte user", {text(R"({"state":"READY","userId":")" + std::string(129, 'a') + "\"}")}, false},
      {"user with a space", {text(R"({"state":"READY","userId":"a b"})")}, false},
      {"user with a dot", {text(R"({"state":"READY","userId":"a.b"})")}, false},
      {"user with an at sign", {text(R"({"state":"READY","userId":"a@b"})")}, false},
      {"non-ASCII user", {text("{\"state\":\"READY\",\"userId\":\"caf\xC3\xA9\"}")}, false},
      {"129-byte match", {text(R"({"state":"READY","userId":"a","matchId":")" + std::string(129, 'm') + "\"}")}, false},
      {"match with a dot", {text(R"({"state":"READY","userId":"a","matchId":"m.1"})")}, false},
      {"empty match id", {text(R"({"state":"READY","userId":"a","matchId":""})")}, false},
      {"user id a number", {text(R"({"state":"READY","userId":7})")}, false},
      {"binary, even a valid snapshot", {{"binary", valid}}, false},
  };
  const std::vector<std::string> results = run_rows(served.port(), rows);
  ASSERT_EQ(results.size(), rows.size());
  std::size_t talking = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(results[i], rows[i].stays_open ? "open" : "closed") << rows[i].what;
    // A row counts when it has a text message of at most 4096 bytes. This excludes the 4097-byte
    // row and the binary row, neither of which produces a received line.
    talking += std::any_of(rows[i].send.begin(), rows[i].send.end(),
                           [](const auto& m) { return m.first == "text" && m.second.size() <= 4096; });
  }
  const auto received = capture.find("pendra message received");
  EXPECT_EQ(received.size(), talking) << "the first text message of each connection, before decoding";
  EXPECT_EQ(capture.find("pendra websocket connected").size(), rows.size());
  EXPECT_EQ(capture.find("pendra websocket connected")[0].field("origin"), "https://pendra.example");
  // 38 is the byte length of `valid`, the message of the first row.
  EXPECT_EQ(received[0].field("message_bytes"), "38");
  EXPECT_EQ(received[0].target, kLogTarget);
  // Each connection task holds one permit, so all of them return only after every connection has
  // ended.
  state::test::wait_until([&] { return parts.state->connections.available() == kConnectionPermits; },
                          "every permit back");
  EXPECT_EQ(parts.channel.second.size(), 0u) << "signed out: nothing to upload";
  EXPECT_FALSE(parts.record->snapshot()) << "signed out: no record";
  EXPECT_TRUE(parts.pending->peek()) << "signed out: the platform user is remembered";
}

TEST_F(MatchSocketTest, SignedInMessagesRecordTheMatchAndQueueObservations) {
  // An active route with traffic session S1, which update_match_record stores in the record.
  parts.core->sessions().active_route().store(state::test::route_record("S1", 2));
  parts.sign_in->sign_in("u1");
  const std::string ongoing = R"({"state":"ONGOING","userId":"p1","matchId":"m1"})";
  std::vector<std::pair<std::string, std::string>> nine(9, {"text", ongoing});
  ASSERT_EQ(run_rows(served.port(), {{"nine", nine, true}}), std::vector<std::string>{"open"});

  const auto received = capture.find("pendra message received");
  // The manual clock never moves, so only the first message of the connection is logged, and its
  // burst is 1.
  ASSERT_EQ(received.size(), 1u) << "the clock stands still: one line for the connection";
  EXPECT_EQ(received[0].field("burst"), "1");
  // All nine observations are queued because nothing drains the channel during the run.
  ASSERT_EQ(parts.channel.second.size(), 9u);
  const PendraObservation first = *parts.channel.second.try_recv();
  EXPECT_EQ(first.desktop_user_id, "u1");
  EXPECT_EQ(first.pendra_user_id, "p1");
  // The clock stood still, so the expiry is now plus 300 s.
  EXPECT_EQ(first.expiry, parts.clock->now() + 300s);
  const auto record = parts.record->snapshot();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->key, "u1");
  EXPECT_EQ(record->traffic_session_id, "S1");
  EXPECT_EQ(record->recorded_at_ms, state::unix_millis(*parts.clock));

  parts.sign_in->sign_in("");
  ASSERT_EQ(run_rows(served.port(), {{"empty user id", {{"text", ongoing}}, true}}), std::vector<std::string>{"open"});
  // One observation was taken above, leaving 8, and the message sent with an empty user added
  // none.
  EXPECT_EQ(parts.channel.second.size(), 8u) << "a session with an empty user counts as signed out";
}

TEST_F(MatchSocketTest, TheMessageLineIsSampledPerConnectionWithTheCountItStandsFor) {
  parts.sign_in->sign_in("u1");
  // Opcode 0x1 is a WebSocket text frame.
  const std::string ready = test::client_frame(0x1, R"({"state":"READY","userId":"abc_1"})");
  auto admitted = [&] {
    auto client = std::make_unique<test::RawClient>(served.port());
    client->send(test::upgrade_request());
    // 101 is the status of a successful WebSocket upgrade.
    EXPECT_EQ(client->read_answer().substr(0, 12), "HTTP/1.1 101");
    return client;
  };
  auto queued = [&](std::size_t n) {
    state::test::wait_until([&] { return parts.channel.second.size() == n; }, "messages handled");
  };
  auto first = admitted();
  for (int i = 0; i < 3; ++i) first->send(ready);
  queued(3);
  // 1 ms short of the interval, so the fourth message on the first connection is held back.
  parts.clock->advance(kMessageLogInterval - 1ms);
  first->send(ready);
  queued(4);
  // Another connection has its own line at once.
  auto second = admitted();
  second->send(ready);
  queued(5);
  // At exactly 10 s the first connection logs again: messages two to four were held back, and with
  // this one the burst is 4.
  parts.clock->advance(1ms);
  first->send(ready);
  queued(6);

  const auto received = capture.find("pendra message received");
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].field("burst"), "1");
  EXPECT_EQ(received[1].field("burst"), "1") << "the second connection's first";
  EXPECT_EQ(received[2].field("burst"), "4") << "three held back, and this one";
  // 34 is the byte length of the READY message sent on every frame.
  EXPECT_EQ(received[2].field("message_bytes"), "34");
}

TEST(MatchMessageTest, AFullChannelHoldsTheConnectionUntilThereIsRoom) {
  // With this setup the first observation fills the channel, so the next send has to wait.
  test::BridgeParts parts(1);
  rt::test::TestRuntime runtime;
  parts.sign_in->sign_in("u1");
  const std::string ongoing = R"({"state":"ONGOING","userId":"p1","matchId":"m1"})";
  ASSERT_TRUE(runtime.run(handle_match_state_text(parts.state, ongoing)));

  auto blocked = rt::spawn(runtime.ex(), "message", handle_match_state_text(parts.state, ongoing));
  // The record is updated before the send, so once it shows a seen state the task is waiting on
  // the full channel.
  state::test::wait_until([&] { return parts.record->snapshot()->seen_states.size() == 1; }, "recorded");
  EXPECT_FALSE(blocked.is_finished()) << "waits for room";
  ASSERT_TRUE(parts.channel.second.try_recv());
  EXPECT_TRUE(state::test::take(blocked)) << "sent once there was room";

  auto cancelled = rt::spawn(runtime.ex(), "message", handle_match_state_text(parts.state, ongoing));
  // Cancelling while the send waits makes the handler return false.
  parts.token.cancel();
  EXPECT_FALSE(state::test::take(cancelled)) << "shutdown while waiting ends the connection";

  // Once the receiving side is closed, a send fails and the handler returns false.
  parts.channel.second.close();
  EXPECT_FALSE(runtime.run(handle_match_state_text(parts.state, ongoing))) << "the uploader gone ends it too";
}

}  // namespace
}  // namespace tolv::pendra_bridge
