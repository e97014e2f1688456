// Writers of the route state racing each other from several threads (run
// under ThreadSanitizer too).

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

// 8 threads each add 100 peers of their own (one address per thread, one port per iteration), so a
// lost merge would leave fewer than 800.
TEST(RouteActivationRace, ConcurrentPeerMergesAllSurvive) {
  auto state = state::new_client_core_state(1);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto peer = util::SocketAddress::v4(0x0A000000u + static_cast<std::uint32_t>(t), 1000 + i);
        state->packet_path().add_overlay_peers(std::vector{peer});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(state->packet_path().overlay_peers().load()->size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// A decision task's late install races the loop forgetting the destination
// and starting a newer decision: the install never lands over the newer entry.
TEST(RouteActivationRace, AnInstallRacingARemovalNeverLandsOverANewerEntry) {
  // Each round opens decision `id`. Then one thread installs `id` while another clears it and
  // opens `id + 2`; whichever order they run in, the entry must end pending with `id + 2`.
  auto state = state::new_client_core_state(1);
  auto& routes = state->routes();
  const auto dest = util::SocketAddress::v4(0x0A000001u, 27015);
  auto route = std::make_shared<const state::OverlayRouteRecord>();
  for (std::uint64_t id = 10; id < 2010; id += 2) {
    // The test expects false here each round, after the previous round cleared its entry.
    ASSERT_FALSE(routes.begin_forwarding_decision(dest, id, 0));
    std::atomic<bool> go{false};
    std::thread installer([&] {
      // Both threads spin on `go`, so the install and the removal start together.
      while (!go.load()) {
      }
      routes.accept_forwarding_decision_entry(dest, id, state::SharedRoute{route}, nullptr);
    });
    std::thread remover([&] {
      while (!go.load()) {
      }
      routes.clear_forwarding_decision(dest, id);
      routes.begin_forwarding_decision(dest, id + 2, 0);
    });
    go.store(true);
    installer.join();
    remover.join();
    const auto entry = state->packet_path().destination_route(dest);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->is_pending()) << "round " << id;
    ASSERT_EQ(entry->decision_id, id + 2);
    // Clearing `id + 2` leaves no entry for the next round's begin.
    routes.clear_forwarding_decision(dest, id + 2);
  }
}

// Installers of many destinations at once, with the loop reading meanwhile:
// every install lands, whichever shards the destinations fall into.
TEST(RouteActivationRace, ConcurrentInstallsOfManyDestinationsAllLand) {
  // 8 installers each take every 8th of 1000 destinations. Meanwhile a reader samples every 7th
  // destination, and any entry it finds must be pending or shared.
  auto state = state::new_client_core_state(1);
  auto& routes = state->routes();
  constexpr std::uint32_t kThreads = 8;
  constexpr std::uint32_t kPerThread = 125;
  auto route = std::make_shared<const state::OverlayRouteRecord>();
  auto dest = [](std::uint32_t i) { return util::SocketAddress::v4(0x0A100000u + i, 27015); };
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (std::uint32_t i = 0; i < kThreads * kPerThread; i += 7) {
        if (const auto entry = state->packet_path().destination_route(dest(i))) {
          ASSERT_TRUE(entry->is_pending() || entry->is_shared());
        }
      }
    }
  });
  std::vector<std::thread> installers;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    installers.emplace_back([&, t] {
      for (std::uint32_t i = t; i < kThreads * kPerThread; i += kThreads) {
        // Decision id i + 1 is different for each destination and never zero, and the check below
        // matches each entry against it.
        routes.begin_forwarding_decision(dest(i), i + 1, 0);
        EXPECT_TRUE(routes.accept_forwarding_decision_entry(dest(i), i + 1, state::SharedRoute{route}, nullptr));
      }
    });
  }
  for (auto& t : installers) t.join();
  done.store(true);
  reader.join();
  // Every destination ends with exactly one shared entry carrying its own decision id.
  EXPECT_EQ(state->packet_path().destination_routes().size(), std::size_t{kThreads * kPerThread});
  for (std::uint32_t i = 0; i < kThreads * kPerThread; ++i) {
    const auto entry = state->packet_path().destination_route(dest(i));
    ASSERT_TRUE(entry && entry->is_shared()) << i;
    EXPECT_EQ(entry->decision_id, i + 1);
  }
}

}  // namespace
}  // namespace tolv::runtime
