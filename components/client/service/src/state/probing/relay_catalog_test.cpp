/*
 * Tests for turning catalogue text into the installed relay map. They check the counts on the
 * lookup, the strict address rule, the INFO and ERROR log lines, and the routing-generation bump.
 * They also check that a failed document leaves the stored catalogue untouched. The fixture gives
 * each test fresh client state, a subscription to the routing generation and a log capture.
 */
#include "state/probing/relay_catalog.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

// Builds a complete document with version v7 around a list of relay objects separated by commas.
std::string document(const std::string& relays) {
  return R"({"source":"steam","version":"v7","fetched_at":"t","relays":[)" + relays + "]}";
}
// One object-form relay with the given address text and POP code; the other required members are
// fixed.
std::string relay(const char* ipv4, const char* pop = "fra") {
  return std::string(R"({"pop":")") + pop + R"(","ipv4":")" + ipv4 +
         R"(","cidr":"x","port_range":{"from":1,"to":2}})";
}

class RelayCatalog : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);
  // Subscribed before any apply, so one successful apply shows up as generation 1.
  WatchReceiver<std::uint64_t> routing = state->probing().routing_generation().subscribe();
  logging::CaptureSink capture;
};

// Three entries, one of them with a three-part address: relays 3, bad_ip 1, ips 2. Both good
// addresses map to fra, so valve_pops is 1, and an address not in the document finds no POP.
TEST_F(RelayCatalog, ValidDocumentReplacesTheCatalogue) {
  auto applied = apply_sdr_relay_catalog_document(*state, document(relay("155.133.1.1") + "," + relay("1.2.3") +
                                                                    "," + relay("155.133.1.2")));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->relays, 3u);
  EXPECT_EQ(applied->bad_ip, 1u);
  EXPECT_EQ(applied->version, "v7");
  const auto installed = state->probing().sdr_relay_catalog().load();
  EXPECT_EQ(installed->relay_addresses.size(), 2u);
  ASSERT_NE(installed->pop_of(ipv4_bits(155, 133, 1, 1)), nullptr);
  EXPECT_EQ(*installed->pop_of(ipv4_bits(155, 133, 1, 2)), "fra");
  EXPECT_EQ(installed->pop_of(ipv4_bits(155, 133, 1, 3)), nullptr);
  EXPECT_EQ(routing.borrow(), 1u);
  const auto applied_log = capture.find("sdr relay catalog applied");
  ASSERT_EQ(applied_log.size(), 1u);
  EXPECT_EQ(applied_log[0].target, "tolv_service::runtime");
  EXPECT_EQ(applied_log[0].field("relays"), "3");
  EXPECT_EQ(applied_log[0].field("ips"), "2");
  EXPECT_EQ(applied_log[0].field("valve_pops"), "1");
  EXPECT_EQ(applied_log[0].field("bad_ip"), "1");
  EXPECT_EQ(applied_log[0].field("version"), "v7");
  EXPECT_EQ(applied_log[0].field("event"), "refresh");
}

// A repeated address keeps the later POP code; the counts are over the map,
// not over the document.
TEST_F(RelayCatalog, CountsAreOverTheFinishedMap) {
  // One document's expected counts and the POP code expected for 10.0.0.1.
  struct Case {
    std::string relays;
    std::uint64_t relays_n, bad_ip, ips, valve_pops;
    const char* pop_of_1;  // POP code of 10.0.0.1, or null
  };
  const Case cases[] = {
      {relay("not-an-ip", "ams") + "," + relay("10.0.0.1", "ams") + "," + relay("10.0.0.1", "fra"), 3, 1, 1, 1, "fra"},
      {relay("10.0.0.1", "ams") + "," + relay("10.0.0.2", "fra") + "," + relay("10.0.0.3", "fra"), 3, 0, 3, 2, "ams"},
      {"", 0, 0, 0, 0, nullptr},
      {relay("10.0.0.2", "ams") + "," + relay("10.0.0.2", "ams"), 2, 0, 1, 1, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sdr_relay_catalog_text(document(c.relays));
    ASSERT_TRUE(parsed) << c.relays;
    EXPECT_EQ(parsed->relays, c.relays_n) << c.relays;
    EXPECT_EQ(parsed->bad_ip, c.bad_ip) << c.relays;
    EXPECT_EQ(parsed->ips, c.ips) << c.relays;
    EXPECT_EQ(parsed->valve_pops, c.valve_pops) << c.relays;
    const std::string* pop = parsed->catalog.pop_of(ipv4_bits(10, 0, 0, 1));
    if (c.pop_of_1) {
      ASSERT_NE(pop, nullptr) << c.relays;
      EXPECT_EQ(*pop, c.pop_of_1);
    } else {
      EXPECT_EQ(pop, nullptr) << c.relays;
    }
  }
}

// Only strict dotted quads are relay addresses.
TEST_F(RelayCatalog, OnlyStrictDottedQuadsCount) {
  // Rejected forms include leading zeros, a part above 255, too few or too many parts, surrounding
  // spaces, a port, an IPv6 form, hex, an empty part and a plus sign.
  for (const char* text : {"01.2.3.4", "1.2.3.04", "256.1.1.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ",
                           "1.2.3.4:27015", "::ffff:1.2.3.4", "0x7f.0.0.1", "", "1..2.3", "+1.2.3.4"}) {
    // The document itself still parses; only the entry counts as bad.
    auto parsed = parse_sdr_relay_catalog_text(document(relay(text)));
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->bad_ip, 1u) << text;
    EXPECT_EQ(parsed->ips, 0u) << text;
  }
  for (const char* text : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "100.20.3.0"}) {
    auto parsed = parse_sdr_relay_catalog_text(document(relay(text)));
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->bad_ip, 0u) << text;
    EXPECT_EQ(parsed->ips, 1u) << text;
  }
}

// Calls note_sdr_relay_catalog_applied directly, so the event text is logged as passed while the
// store and the generation change as for a refresh.
TEST_F(RelayCatalog, ReconnectEventIsLoggedAsGiven) {
  auto parsed = parse_sdr_relay_catalog_text(document(relay("10.0.0.9", "sto")));
  ASSERT_TRUE(parsed);
  note_sdr_relay_catalog_applied(*state, std::move(*parsed), "reconnect");
  EXPECT_EQ(*state->probing().sdr_relay_catalog().load()->pop_of(ipv4_bits(10, 0, 0, 9)), "sto");
  EXPECT_EQ(routing.borrow(), 1u);
  const auto events = capture.find("sdr relay catalog applied");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("event"), "reconnect");
}

// A malformed catalogue must never stop the runtime: the previous catalogue
// (or the empty one) stays and the failure is logged at ERROR.
TEST_F(RelayCatalog, MalformedDocumentKeepsThePreviousCatalogue) {
  // Runs once against the empty initial store and once after a successful apply, so both cases
  // must keep what was there.
  for (bool with_previous : {false, true}) {
    if (with_previous) {
      ASSERT_TRUE(apply_sdr_relay_catalog_document(*state, document(relay("155.133.1.1"))));
    }
    const auto before = state->probing().sdr_relay_catalog().load();
    const std::uint64_t wakes = routing.borrow();
    capture.clear();

    // A truncated object, which fails with an EOF error that carries a line and column.
    auto failed = apply_sdr_relay_catalog_document(*state, R"({"source":"steam",)");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.rfind("sdr relay catalog parse failed: ", 0), 0u) << failed.error().message;
    EXPECT_NE(failed.error().message.find(" at line 1 column "), std::string::npos) << failed.error().message;
    // The store must still return what it held before the failed apply, and the generation must
    // not move.
    EXPECT_TRUE(state->probing().sdr_relay_catalog().load() == before);
    EXPECT_EQ(state->probing().sdr_relay_catalog().load()->relay_addresses.size(), with_previous ? 1u : 0u);
    EXPECT_EQ(routing.borrow(), wakes);
    const auto events = capture.find("sdr relay catalog parse failed; keeping the previous catalog");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::kError);
    EXPECT_EQ(events[0].field("error"), failed.error().message);
  }
}

TEST_F(RelayCatalog, WrongShapesAreParseErrorsToo) {
  // Empty text, an empty array (too short), null, an object for relays and a missing source must
  // all fail inside parse_sdr_relay_catalog_text.
  for (const char* text : {"", "[]", "null", R"({"source":"s","version":"v","fetched_at":"t","relays":{}})",
                           R"({"version":"v","fetched_at":"t"})"}) {
    auto parsed = parse_sdr_relay_catalog_text(text);
    EXPECT_FALSE(parsed) << text;
  }
}

}  // namespace
}  // namespace tolv::state
