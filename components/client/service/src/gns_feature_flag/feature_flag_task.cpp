#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include "corvan_client_session_telemetry_v1.pb.h"

#include "gns_feature_flag/feature_cache.hpp"
#include "gns_feature_flag/feature_flag.hpp"
#include "logging/log.hpp"
#include "proto/json/json_value.hpp"
#include "rt/mpsc.hpp"
#include "rt/select.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "tls/http_client.hpp"

namespace tolv::gns_feature_flag {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A fetched JSON value, or none for any failure (the cause is not logged).
using FetchOutcome = std::optional<json::value>;

asio::awaitable<FetchOutcome> fetch_feature_payload(const tls::HttpClient& client, std::string url,
                                                   std::chrono::milliseconds deadline) {
  tls::HttpRequest request;
  request.url = std::move(url);
  request.timeout = deadline;
  request.max_body_bytes = kMaxPayloadBytes;
  auto response = co_await client.send(std::move(request));
  if (!response || (response->status >= 400 && response->status <= 599)) co_return std::nullopt;
  auto body = response->take_body();
  if (!body) co_return std::nullopt;
  // A tree beyond its bound throws here, which the caller takes as a failed fetch.
  auto value = proto_json::decode_json_value(*body, bounded_payload_storage());
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

asio::awaitable<void> fetch_into(std::shared_ptr<const tls::HttpClient> client, std::string url,
                                 std::chrono::milliseconds deadline, rt::mpsc::Sender<FetchOutcome> out) {
  FetchOutcome outcome;
  try {
    outcome = co_await fetch_feature_payload(*client, std::move(url), deadline);
  } catch (const std::exception&) {
    // Still an outcome: the task must not wait for this fetch forever.
  }
  (void)out.try_send(std::move(outcome));
}

void switch_features_off(state::ClientCoreState& state) {
  publish_gns_wire_stats_feature(state, false);
  state.packet_path().clear_forward_jitter_buffer_gate();
}

void warn_cache_store(const std::error_code& error) {
  TOLV_WARN(kTarget, "feature cache persistence unavailable",
            {{"feature", kWireStatsFeature}, {"dependency", "cache"}, {"error", error.message()}});
}

std::shared_ptr<const tls::HttpClient> build_client(const FeatureFlagTaskParts& parts) {
  try {
    return parts.make_http_client ? parts.make_http_client() : tls::new_http_client();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

asio::awaitable<void> run_feature_flag_task(FeatureFlagTaskParts parts) {
  state::ClientCoreState& state = *parts.state;
  switch_features_off(state);
  if (!parts.settings) co_return;
  const FeatureFlagService& settings = *parts.settings;
  const auto client = build_client(parts);
  if (!client) {
    TOLV_WARN(kTarget, "optional feature disabled",
              {{"feature", kWireStatsFeature}, {"dependency", "http_client"}, {"reason", "client initialization failed"}});
    co_return;
  }
  // Whatever way the task ends from here, cancellation included, both features end off.
  struct OffAtEnd {
    state::ClientCoreState& state;
    ~OffAtEnd() { switch_features_off(state); }
  } off_at_end{state};

  auto ended = parts.ended_sessions ? std::move(*parts.ended_sessions) : state.sessions().subscribe_traffic_session_ended();
  const state::StateClock& clock = *state.shared_clock();
  EndedSessionRing ring{{}, state::unix_millis(clock)};
  std::optional<std::filesystem::path> cache;
  if (parts.cache_base) {
    cache = feature_cache_dir(*parts.cache_base, settings.endpoint, settings.environment);
  } else {
    TOLV_WARN(kTarget, "feature cache unavailable", {{"feature", kWireStatsFeature}, {"dependency", "cache"}});
  }
  std::optional<FeatureRules> rules;
  if (cache) rules = load_cached_feature_rules(*cache);
  std::string remembered_user = parts.status.borrow().user_id;
  bool due = cache ? feature_refetch_due(*cache, state::unix_millis(clock)) : true;
  bool first = true;
  OverBudgetFeatures over_budget;
  const auto evaluate = [&] {
    const bool trusted = over_budget.empty();
    evaluate_optional_features(state, parts.status, rules ? &*rules : nullptr, settings.environment, remembered_user,
                               &over_budget);
    // Rules that ran over the budget once are not loaded from disk at the next start.
    if (trusted && !over_budget.empty() && cache) {
      if (auto discarded = discard_feature_payload(*cache); !discarded) warn_cache_store(discarded.error());
    }
  };
  evaluate();

  const auto ex = co_await asio::this_coro::executor;
  auto [results_tx, results_rx] = rt::mpsc::channel<FetchOutcome>(1);
  rt::Select select(ex, rt::Select::Order::biased);
  const auto kShutdown = select.add(parts.shutdown);
  const auto kStatus = select.add(parts.status);
  const auto kEnded = select.add(ended);
  const auto kFetched = select.add(results_rx);
  // The request in flight is dropped with the task.
  struct FetchInFlight {
    rt::JoinHandle<void> task;
    bool running = false;
    ~FetchInFlight() {
      if (running) task.abort();
    }
  } fetch;

  for (;;) {
    std::size_t branch = 0;
    if (due && !fetch.running) {
      // Events already waiting go first; then the fetch starts at once.
      const auto ready = select.poll();
      if (!ready) {
        due = false;
        if (cache) {
          if (auto stored = store_feature_attempt(*cache, state::unix_millis(clock)); !stored) {
            warn_cache_store(stored.error());
          }
        }
        const auto deadline = first ? kFirstFetchDeadline : kFetchDeadline;
        first = false;
        fetch.task = rt::spawn(ex, "gns feature flag fetch", fetch_into(client, settings.endpoint, deadline, results_tx));
        fetch.running = true;
        continue;
      }
      branch = *ready;
    } else {
      branch = co_await select.wait();
    }

    if (branch == kShutdown) break;
    if (branch == kStatus) {
      if (parts.status.has_changed()) evaluate();
      if (parts.status.is_closed()) break;
      continue;
    }
    if (branch == kEnded) {
      auto next = ended.try_recv();
      if (next) {
        const auto& session = **next;
        const bool admitted =
            admit_ended_session(ring, session.traffic_session_id(), session.started_at_ms(), session.ended_at_ms());
        // A session that ends during a fetch is remembered but never causes another.
        if (!fetch.running) due = due || admitted;
      } else if (const auto* lag = std::get_if<rt::broadcast::Lagged>(&next.error())) {
        TOLV_WARN(kTarget, "feature refresh session events skipped",
                  {{"feature", kWireStatsFeature}, {"skipped", lag->missed}});
      } else if (std::holds_alternative<rt::broadcast::Closed>(next.error())) {
        break;
      }
      continue;
    }
    if (branch == kFetched) {
      auto outcome = results_rx.try_recv();
      if (!outcome) continue;
      fetch.running = false;
      std::expected<FeatureRules, std::string_view> parsed = std::unexpected(std::string_view());
      std::string compact;  // the cache's form, taken before the check consumes the payload
      if (*outcome) {
        // Written no further than the store accepts it.
        if (cache) append_sorted_compact_json(compact, **outcome, kMaxPayloadBytes);
        parsed = parse_feature_payload(std::move(**outcome));
      }
      if (parsed) {
        if (cache) {
          if (auto stored = store_feature_payload(*cache, compact); !stored) warn_cache_store(stored.error());
        }
        rules = std::move(*parsed);
        over_budget.clear();
      } else {
        TOLV_WARN(kTarget, "optional feature refresh unavailable",
                  {{"feature", kWireStatsFeature},
                   {"dependency", "sdk_api"},
                   {"using_previous_rules", rules.has_value()},
                   {"reason", "feature refresh unavailable"}});
      }
      evaluate();
    }
  }
}

}  // namespace tolv::gns_feature_flag
