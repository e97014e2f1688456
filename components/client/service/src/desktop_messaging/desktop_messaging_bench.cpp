// One delivery step over ten full pages (500 deliveries) against the loopback fake control
// plane, each delivery reserved, shown (headless toasts) and decided in a WAL journal with
// synchronous FULL on the disk of the temporary folder, and each page acknowledged.
//
//   BM_TenFullPages  wall time of a step; counters: deliveries per step, statements the
//                    journal prepared after a warm-up step (0 expected)
//
// fsyncs per delivery are counted from outside, for example:
//   strace -f -c -e trace=fsync,fdatasync build/bin/tolv_desktop_messaging_bench

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "control_plane/testing/fake_control_plane.hpp"
#include "desktop_auth/desktop_auth.hpp"
#include "desktop_auth/test_tokens.hpp"
#include "desktop_messaging/campaign_notifier.hpp"
#include "desktop_messaging/delivery.hpp"
#include "desktop_messaging/notification_preferences.hpp"
#include "platform/registry.hpp"
#include "platform/toast_notifier.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "startup_preferences/notification_preference.hpp"
#include "state/client_core_state.hpp"
#include "util/temp_dir.hpp"

namespace {

using namespace tolv;
using namespace tolv::desktop_messaging;

constexpr std::string_view kProject = "AbCdEfGhIjKlMnOpQrSt_-";
constexpr int kPages = 10;
constexpr int kSteps = 5;

std::string page(int number) {
  std::string out = "{\"deliveries\":[";
  for (int i = 0; i < kDeliveryPageLimit; ++i) {
    const std::string id = std::to_string(number * kDeliveryPageLimit + i);
    out += std::string(i ? "," : "") + "{\"id\":\"d" + id + "\",\"sendId\":\"s" + id + "\",\"project\":\"" +
           std::string(kProject) + "\",\"title\":\"Title " + id + "\",\"body\":\"Body\",\"expiresAtMs\":4000000000000}";
  }
  return out + "]}";
}

void BM_TenFullPages(benchmark::State& st) {
  rt::Runtime runtime(2);
  runtime.start();
  util::TempDir dir("tolv-messaging-bench");
  control_plane::testing::FakeControlPlane control;
  std::vector<control_plane::testing::ScriptedReply> pages;
  // The fake repeats its last answer: every step, the warm-up's too, gets ten pages of its own.
  for (int i = 0; i < (kSteps + 1) * kPages; ++i) pages.push_back({.body = page(i % kPages)});
  control.script("GET", "/v1/client/messaging/deliveries", pages);
  control.script("POST", "/v1/client/messaging/deliveries:acknowledge", {.body = "{}"});

  auto core = state::new_client_core_state(1);
  desktop_auth::DesktopAuthParts parts;
  parts.state = core;
  parts.initial.config = desktop_auth::PersistedAuthConfig{.client_id = "c",
                                                           .issuer_url = "https://issuer.test",
                                                           .redirect_uri = "",
                                                           .scopes = "s",
                                                           .api_base_url = control.base_url()};
  const std::string token = desktop_auth::token_with_claims(R"({"sub":"u"})");
  parts.initial.session = desktop_auth::StoredSession{.access_token = token,
                                                      .user_id = "u",
                                                      .session_id = "s",
                                                      .expires_at = ~0ull,
                                                      .admin_enabled = false,
                                                      .developer_menu_enabled = false};
  parts.initial.signed_in = true;
  auto auth = std::make_shared<desktop_auth::DesktopAuth>(std::move(parts));
  auto preferences = new_notification_preferences(std::make_unique<startup_preferences::RegistryNotificationPreferenceStore>(
      platform::Registry(dir / "hive"), desktop_messaging_registry_key("bench")));
  (void)update_notification_preferences(*preferences, true, false);
  auto journal = DeliveryJournal::open(dir / "journal.sqlite").value();
  CampaignNotifier notifier(std::make_shared<platform::HeadlessToastNotifier>(), "bench", std::nullopt,
                            std::make_shared<CampaignLogThrottle>(core->shared_clock()));
  auto client = desktop_messaging_http_client(
      desktop_auth::DesktopAccessToken{token, control.base_url(), "u", ~0ull}, 1, auth->operation_lock());
  const DeliverySources sources{.auth = auth,
                                .state = core,
                                .preferences = preferences,
                                .user_id = "u",
                                .identity_generation = 0,
                                .preference_generation = 0,
                                .project = std::string(kProject)};

  int round = 0;
  // Every step is for a key of its own, so each delivery is new to the journal.
  const auto step = [&] {
    const DeliveryKey key{"prod", "u-" + std::to_string(round++), "0000000000000001"};
    auto done = rt::block_on(runtime.executor(), sync_messaging_deliveries(*client, *journal, key, notifier, sources));
    if (!done) st.SkipWithError(done.error().c_str());
  };
  step();  // warm-up: every statement prepared once
  const std::uint64_t warm_misses = journal->statement_cache_misses();
  for (auto _ : st) step();
  st.counters["deliveries_per_step"] = kPages * kDeliveryPageLimit;
  st.counters["cache_misses_after_warmup"] = static_cast<double>(journal->statement_cache_misses() - warm_misses);
}
BENCHMARK(BM_TenFullPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kSteps);

}  // namespace
