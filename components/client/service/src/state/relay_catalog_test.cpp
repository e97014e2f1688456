/*
 * Tests catalogue parsing and installation against a fresh core state, watching the
 * routing-generation counter and capturing log events. The helpers build a document whose relays
 * array holds the given relay objects. Those objects differ only in their ipv4 text.
 */
#include "state/relay_catalog.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

std::string document(const std::string& relays) {
  return R"({"source":"steam","version":"v7","fetched_at":"t","relays":[)" + relays + "]}";
}
std::string relay(const char* ipv4) {
  return std::string(R"({"pop":"fra","ipv4":")") + ipv4 + R"(","cidr":"x","port_range":{"from":1,"to":2}})";
}

class RelayCatalog : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);
  // The receiver is subscribed before any apply. The tests read its current value with borrow() to
  // see whether an apply bumped the generation.
  WatchReceiver<std::uint64_t> routing = state->probing().routing_generation().subscribe();
  logging::CaptureSink capture;
};

TEST_F(RelayCatalog, ValidDocumentReplacesTheCatalogue) {
  // Of these three entries, 1.2.3 has only three parts. relays counts 3, bad_ip counts 1, and only
  // the two good addresses reach the catalogue.
  auto applied = apply_sdr_relay_catalog_document(*state, document(relay("155.133.1.1") + "," + relay("1.2.3") +
                                                                    "," + relay("155.133.1.2")));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->relays, 3u);
  EXPECT_EQ(applied->bad_ip, 1u);
  EXPECT_EQ(applied->version, "v7");
  EXPECT_EQ(state->probing().sdr_relay_catalog().load()->relay_addresses,
            (std::unordered_set<Ipv4Bits>{ipv4_bits(155, 133, 1, 1), ipv4_bits(155, 133, 1, 2)}));
  EXPECT_EQ(routing.borrow(), 1u);
}

// A malformed catalogue must never stop the runtime: the previous catalogue
// (or the empty one) stays and the failure is logged at ERROR.
TEST_F(RelayCatalog, MalformedDocumentKeepsThePreviousCatalogue) {
  // Runs once on the initial empty catalogue and once after installing a one-relay catalogue, so
  // that keeping either one is checked.
  for (bool with_previous : {false, true}) {
    if (with_previous) {
      ASSERT_TRUE(apply_sdr_relay_catalog_document(*state, document(relay("155.133.1.1"))));
    }
    const auto before = state->probing().sdr_relay_catalog().load();
    const std::uint64_t wakes = routing.borrow();
    capture.clear();

    // A truncated object: the decoder's message must carry a line and a column.
    auto failed = apply_sdr_relay_catalog_document(*state, R"({"source":"steam",)");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.rfind("sdr relay catalog parse failed: ", 0), 0u) << failed.error().message;
    EXPECT_NE(failed.error().message.find(" at line 1 column "), std::string::npos) << failed.error().message;
    // This compares pointers, so the stored catalogue object itself must be unchanged, not just an
    // equal copy.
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
  // Empty text, an array, null, relays given as an object, and a document without source or
  // relays. Each must come back as an error, never as an empty catalogue.
  for (const char* text : {"", "[]", "null", R"({"source":"s","version":"v","fetched_at":"t","relays":{}})",
                           R"({"version":"v","fetched_at":"t"})"}) {
    auto parsed = parse_sdr_relay_catalog_text(text);
    EXPECT_FALSE(parsed) << text;
  }
}

}  // namespace
}  // namespace tolv::state
