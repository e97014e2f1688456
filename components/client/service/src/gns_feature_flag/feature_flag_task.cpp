#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include "corvan_client_session_telemetry_v1.pb.h"

#include "gns_feature_flag/feature_cache.hpp"
#include "gns_feature_flag/feature_flag.hpp"
#include "logging/log.hpp"
#include "proto/json/json_value.hpp"
#include "rt/blocking.hpp"
#include "rt/mpsc.hpp"
#include "rt/select.hpp"
#include "rt/unless_cancelled.hpp"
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

// What evaluating the flags reads and keeps between evaluations.
struct Evaluating {
  state::ClientCoreState& state;
  rt::WatchReceiver<desktop_auth::DesktopIdentity>& status;
  const std::string& environment;
  const std::optional<std::filesystem::path>& cache;
  const rt::CancellationToken& shutdown;
  std::string remembered_user;
  OverBudgetFeatures over_budget{};
};

// Evaluates both flags for the current status and publishes them; false when shutdown
// came first. An evaluation may take tens of milliseconds: it runs on a blocking
// thread, so the run-time's two threads (the local API's too) never wait for it.
asio::awaitable<bool> evaluate_and_publish(Evaluating& e, std::shared_ptr<const FeatureRules> rules) {
  const bool trusted = e.over_budget.empty();
  const desktop_auth::DesktopIdentity current = take_feature_status(e.state, e.status, e.remembered_user);
  // The job owns what it reads: it may outlive a wait that shutdown ends.
  auto job = rt::spawn_blocking(std::string("gns feature flag evaluation"),
                                [rules = std::move(rules), current, environment = e.environment,
                                 over_budget = e.over_budget]() mutable {
                                  const OptionalFeatureValues values =
                                      evaluate_optional_feature_values(rules.get(), current, environment, &over_budget);
                                  return std::pair(values, std::move(over_budget));
                                });
  // Made before co_await: GCC 12 would destroy temporaries of the expression twice.
  auto raced = rt::unless_cancelled(e.shutdown, std::move(job));
  auto won = co_await std::move(raced);
  if (!won) co_return false;
  auto& evaluated = *won;
  OptionalFeatureValues values;  // both off if the job was lost
  if (evaluated) {
    values = evaluated->first;
    e.over_budget = std::move(evaluated->second);
  }
  publish_optional_features(e.state, values);
  // Rules that ran over the budget once are not loaded from disk at the next start.
  if (trusted && !e.over_budget.empty() && e.cache) {
    if (auto discarded = discard_feature_payload(*e.cache); !discarded) warn_cache_store(discarded.error());
  }
  co_return true;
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
  // Shared with an evaluation in flight, which may outlive the task's wait for it.
  std::shared_ptr<const FeatureRules> rules;
  if (cache) {
    if (auto cached = load_cached_feature_rules(*cache)) rules = std::make_shared<const FeatureRules>(std::move(*cached));
  }
  Evaluating evaluating{.state = state,
                        .status = parts.status,
                        .environment = settings.environment,
                        .cache = cache,
                        .shutdown = parts.shutdown,
                        .remembered_user = parts.status.borrow().user_id};
  bool due = cache ? feature_refetch_due(*cache, state::unix_millis(clock)) : true;
  bool first = true;
  auto evaluated_at_start = evaluate_and_publish(evaluating, rules);
  if (!co_await std::move(evaluated_at_start)) co_return;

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
      if (parts.status.has_changed()) {
        auto evaluated = evaluate_and_publish(evaluating, rules);
        if (!co_await std::move(evaluated)) break;
      }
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
        rules = std::make_shared<const FeatureRules>(std::move(*parsed));
        evaluating.over_budget.clear();
      } else {
        TOLV_WARN(kTarget, "optional feature refresh unavailable",
                  {{"feature", kWireStatsFeature},
                   {"dependency", "sdk_api"},
                   {"using_previous_rules", rules != nullptr},
                   {"reason", "feature refresh unavailable"}});
      }
      auto evaluated = evaluate_and_publish(evaluating, rules);
      if (!co_await std::move(evaluated)) break;
    }
  }
}

}  // namespace tolv::gns_feature_flag
