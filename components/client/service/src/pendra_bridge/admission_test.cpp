/*
 * Checks the admission rules in two ways: directly, through tables of origins and hosts and a
 * subprotocol split, and end to end, through a served bridge that a raw client talks HTTP to. The
 * end-to-end tests edit one good upgrade request to trigger each refusal in order and check the
 * status line and body. They also confirm that the 101 answer names the subprotocol, and they fill
 * every connection permit to see the next upgrade refused and then admitted once a connection
 * closes.
 */
#include "pendra_bridge/admission.hpp"

#include <gtest/gtest.h>

#include "pendra_bridge/bridge_test_support.hpp"
#include "state/state_test_support.hpp"

namespace tolv::pendra_bridge {
namespace {

// The staging domain is itself a name under the web domain, so its hosts pass under either rule.
const PendraDomains kDomains{"pendra.example", "staging.pendra.example"};

TEST(PendraOriginTest, OnlyHttpsPagesOfTheTwoDomainsPass) {
  struct Case {
    std::string_view origin;
    bool allowed;
  };
  // Upper-case scheme and host pass, while http, wss, port 8443, user information, any path, an
  // empty query or fragment, "null" and near-miss hosts are refused.
  for (const Case& c : {Case{"https://pendra.example", true}, Case{"https://pendra.example/", true},
                        Case{"https://pendra.example:443", true}, Case{"HTTPS://PENDRA.EXAMPLE", true},
                        Case{"https://a.b.pendra.example", true}, Case{"https://staging.pendra.example", true},
                        Case{"https://x.staging.pendra.example", true}, Case{"http://pendra.example", false},
                        Case{"https://pendra.example:8443", false}, Case{"https://u@pendra.example", false},
                        Case{"https://:p@pendra.example", false}, Case{"https://pendra.example/x", false},
                        Case{"https://pendra.example?", false}, Case{"https://pendra.example#", false},
                        Case{"null", false}, Case{"https://evilpendra.example", false},
                        Case{"https://pendra.example.evil", false}, Case{"https://.pendra.example", false},
                        Case{"https://pendra.exampl", false}, Case{"", false}, Case{"wss://pendra.example", false}}) {
    EXPECT_EQ(is_allowed_pendra_origin(c.origin, kDomains), c.allowed) << c.origin;
  }
}

TEST(PendraOriginTest, HostRuleNeedsTheExactDomainOrADotBeforeIt) {
  struct Case {
    std::string_view host;
    bool allowed;
  };
  // Host checks are byte-exact: "Pendra.example" fails, and so does a trailing dot.
  for (const Case& c : {Case{"pendra.example", true}, Case{"a.pendra.example", true},
                        Case{"staging.pendra.example", true}, Case{"evilpendra.example", false},
                        Case{"pendra.example.", false}, Case{"xpendra.example", false}, Case{"example", false},
                        Case{"Pendra.example", false}}) {
    EXPECT_EQ(is_pendra_web_host(c.host, "pendra.example", "staging.pendra.example"), c.allowed) << c.host;
  }
  EXPECT_FALSE(is_pendra_web_host("anything", "", "")) << "an unset domain admits nobody";
}

TEST(PendraOriginTest, SubprotocolsAreSplitAndTrimmedOfTheFiveSpaces) {
  BridgeRequest request;
  // Two headers whose names differ in case both count; the second value splits into "a" and "b\v",
  // because vertical tab is not trimmed.
  request.headers = {{"Sec-WebSocket-Protocol", "x, pendra.match-state.v1"},
                     {"sec-websocket-protocol", "\t a \f\r\n,b\v"}};
  EXPECT_EQ(offered_subprotocols(request), (std::vector<std::string>{"x", "pendra.match-state.v1", "a", "b\v"}));
}

class BridgeAdmissionTest : public ::testing::Test {
 protected:
  // Opens a fresh connection for each request and returns the raw answer text read back.
  std::string exchange(std::string_view request) {
    test::RawClient client(served.port());
    client.send(request);
    return client.read_answer();
  }

  test::BridgeParts parts;
  test::ServedBridge served{parts};
};

// Everything up to the first CRLF is the status line.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  // With no blank line, a marker is returned, so an answer without a complete head cannot match an
  // expected empty body.
  return end == std::string::npos ? "<no head>" : answer.substr(end + 4);
}

TEST_F(BridgeAdmissionTest, EachRefusalInItsOrderWithItsStatusAndText) {
  const std::string good = test::upgrade_request();
  // Removes the first occurrence of line, including its CRLF when the argument has one.
  auto without = [&](std::string_view line) {
    std::string r = good;
    r.erase(r.find(line), line.size());
    return r;
  };
  // Replaces only the first occurrence, so "GET" and "HTTP/1.1" land on the request line.
  auto replaced = [&](std::string_view line, std::string_view with) {
    std::string r = good;
    r.replace(r.find(line), line.size(), with);
    return r;
  };
  struct Case {
    std::string what;
    std::string request;
    std::string status;
    std::string body;
  };
  // Cases follow the admission order: routing, the handshake checks with their texts, then origin
  // and subprotocol, and the 101 cases show token lists that pass.
  const std::vector<Case> cases{
      {"other path", replaced("/pendra-match", "/other"), "HTTP/1.1 404 Not Found", ""},
      {"other method", replaced("GET", "POST"), "HTTP/1.1 405 Method Not Allowed", ""},
      {"no upgrade in Connection", replaced("Connection: Upgrade", "Connection: keep-alive"),
       "HTTP/1.1 400 Bad Request", "Connection header did not include 'upgrade'"},
      {"upgrade among Connection tokens", replaced("Connection: Upgrade", "Connection: keep-alive, UPGRADE") +
                                               "", "HTTP/1.1 101 Switching Protocols", ""},
      {"Upgrade not websocket", replaced("Upgrade: websocket", "Upgrade: h2c"), "HTTP/1.1 400 Bad Request",
       "`Upgrade` header did not include 'websocket'"},
      {"no key", without("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), "HTTP/1.1 400 Bad Request",
       "`Sec-WebSocket-Key` header missing"},
      {"version 8", replaced("Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8"), "HTTP/1.1 400 Bad Request",
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"HTTP/1.0", replaced("HTTP/1.1", "HTTP/1.0"), "HTTP/1.0 426 Upgrade Required",
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"no origin", test::upgrade_request(""), "HTTP/1.1 403 Forbidden", ""},
      {"origin refused before the subprotocol", test::upgrade_request("https://evilpendra.example", "x"),
       "HTTP/1.1 403 Forbidden", ""},
      {"non-ASCII origin", test::upgrade_request("https://pendra.example\xC3\xA9"), "HTTP/1.1 403 Forbidden", ""},
      {"tab in the origin", test::upgrade_request("https://pendra.example\t/x"), "HTTP/1.1 403 Forbidden", ""},
      // The HTTP parser refuses a control byte in any header before admission looks.
      {"control byte in the origin", test::upgrade_request("https://pendra.example\x01"), "HTTP/1.1 400 Bad Request",
       ""},
      {"the first of two origins counts", test::upgrade_request("null", "pendra.match-state.v1",
                                                                "Origin: https://pendra.example\r\n"),
       "HTTP/1.1 403 Forbidden", ""},
      {"no subprotocol", test::upgrade_request("https://pendra.example", ""), "HTTP/1.1 400 Bad Request", ""},
      {"upper-case subprotocol", test::upgrade_request("https://pendra.example", "PENDRA.MATCH-STATE.V1"),
       "HTTP/1.1 400 Bad Request", ""},
      {"listed after another", test::upgrade_request("https://pendra.example", "x, pendra.match-state.v1"),
       "HTTP/1.1 101 Switching Protocols", ""},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.what << "\n" << answer;
    EXPECT_EQ(body_of(answer), c.body) << c.what;
    // Waits for all permits to come back before the next case, so a permit held by a 101 case
    // cannot turn a later case into a 429.
    state::test::wait_until([&] { return parts.state->connections.available() == kConnectionPermits; },
                            "permit back");
  }
}

TEST_F(BridgeAdmissionTest, TheSwitchNamesTheSubprotocol) {
  // One good exchange, whose answer must name the subprotocol and carry the Sec-WebSocket-Accept
  // value for the request's key.
  const std::string answer = exchange(test::upgrade_request());
  EXPECT_EQ(status_line(answer), "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(answer.find("\r\nSec-WebSocket-Protocol: pendra.match-state.v1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
}

TEST_F(BridgeAdmissionTest, ANinthConnectionIsRefusedUntilOneCloses) {
  std::vector<std::unique_ptr<test::RawClient>> open;
  // Each client stays open in open and holds one permit, until the loop has used every permit.
  for (std::size_t i = 0; i < kConnectionPermits; ++i) {
    open.push_back(std::make_unique<test::RawClient>(served.port()));
    open.back()->send(test::upgrade_request());
    ASSERT_EQ(status_line(open.back()->read_answer()), "HTTP/1.1 101 Switching Protocols") << i;
  }
  // With no permit free, the next good upgrade gets 429.
  EXPECT_EQ(status_line(exchange(test::upgrade_request())), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(parts.state->connections.available(), 0u);
  EXPECT_EQ(status_line(exchange(test::upgrade_request("null"))), "HTTP/1.1 403 Forbidden")
      << "refusals before the permit still answer";

  // Closing one connection returns its permit, which the next upgrade then takes.
  open.front()->close();
  state::test::wait_until([&] { return parts.state->connections.available() == 1; }, "permit returned on close");
  EXPECT_EQ(status_line(exchange(test::upgrade_request())), "HTTP/1.1 101 Switching Protocols");
}

}  // namespace
}  // namespace tolv::pendra_bridge
