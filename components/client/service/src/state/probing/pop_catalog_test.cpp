/*
 * Tests the PoP catalogue helpers: how measurement keys normalise their texts, and that catalogue
 * keys come out sorted after first-mile measurements are installed.
 */
#include "state/probing/pop_catalog.hpp"

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"
#include "state/probing/probe_permits.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

// Trimming applies to all three texts, while only the first two are lowered; the identifier is a
// view into the caller's string, so `id` must outlive `key`.
TEST(MeasurementKey, TrimsAndLowersTheFirstTwoTexts) {
  const std::string id = "job-1";
  const MeasurementKey key = measurement_key(" CS2 ", " Ranked", "eu west ", id);
  EXPECT_EQ(key.first, "cs2");
  EXPECT_EQ(key.second, "ranked");
  EXPECT_EQ(key.third, "eu west");
  EXPECT_EQ(key.identifier.data(), id.data()) << "the identifier is borrowed";
  // Tab and newline are trimmed, and the non-ASCII letter keeps its case while the ASCII `B`
  // becomes `b`.
  EXPECT_EQ(measurement_key("\tÄB\n", "x", " Y ", "").first, "Äb") << "only ASCII letters are lowered";
}

// Publishing with no nodes still stores an empty list and moves the discovered-nodes watch from 0
// to 1.
TEST(PopCatalog, KeysInAscendingOrderAndEmptyListPublished) {
  auto state = new_client_core_state(1);
  auto watch = state->probing().discovered_nodes_generation().subscribe();
  publish_node_list(*state);
  EXPECT_TRUE(state->probing().discovered_nodes().load()->empty());
  EXPECT_EQ(watch.borrow(), 1u);

  FirstMileResult result;
  result.node_addr = util::SocketAddress::v4(ipv4_bits(10, 0, 0, 1), 1);
  const auto epoch = background_probe_generation(*state).value();
  // The epoch comes from the background probe generation, so installation is valid only while no
  // pause or active route withholds it.
  ASSERT_TRUE(install_first_mile_measurements(*state, epoch, {"fra10", "ams", "fra2"},
                                              {{"fra10", result}, {"ams", result}, {"fra2", result}})
                  .installed);
  // The order is by bytes, not by number: "fra10" sorts before "fra2" because '1' < '2'.
  EXPECT_EQ(pop_catalog_keys(*state), (std::vector<std::string>{"ams", "fra10", "fra2"}));
  EXPECT_EQ(pop_catalog(*state)->generation, 1u);
}

}  // namespace
}  // namespace tolv::state
