/*
 * Keeps bypass ranges, chaos configuration and the SDR relay catalogue in the client state in step
 * with the control plane. Each watch is a coroutine that subscribes to its channel and applies
 * items as they arrive. When a subscription is refused, or the stream reports an error such as a
 * lag, or the stream closes, the watch logs, waits the fixed retry pause through the injected
 * sleep, then subscribes again. The sleep returns true once the watch's token is cancelled, and
 * that is the only way out of a loop. The chaos watch reads the current value once before its
 * first subscription, the relay watch reads it after every subscription, and the bypass watch
 * never reads it.
 */
#include "runtime/startup/config_watches.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bypass/bypass.hpp"
#include "logging/log.hpp"
#include "runtime/log_target.hpp"
#include "runtime/controller/runtime_task.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::runtime {

namespace asio = boost::asio;
namespace cp = control_plane;

namespace {

// Forwards each call unchanged to the shared control-plane event object and holds a shared
// reference to it.
class ControlPlaneEventSource final : public ConfigEventSource {
 public:
  explicit ControlPlaneEventSource(std::shared_ptr<cp::ConfigEvents> events) : events_(std::move(events)) {}

  asio::awaitable<std::expected<cp::BypassCidrs, std::string>> current_bypass_cidrs() override {
    co_return co_await events_->current_bypass_cidrs();
  }
  asio::awaitable<std::expected<cp::ConfigStream<cp::BypassCidrs>, std::string>> subscribe_bypass_cidrs() override {
    co_return co_await events_->subscribe_bypass_cidrs();
  }
  asio::awaitable<std::expected<cp::RelayCatalogDocument, std::string>> current_sdr_relay_catalog() override {
    co_return co_await events_->current_sdr_relay_catalog();
  }
  asio::awaitable<std::expected<cp::ConfigStream<cp::RelayCatalogDocument>, std::string>> subscribe_sdr_relay_catalog()
      override {
    co_return co_await events_->subscribe_sdr_relay_catalog();
  }
  asio::awaitable<std::expected<cp::ChaosConfigUpdate, std::string>> current_chaos_config(std::uint64_t id) override {
    co_return co_await events_->current_chaos_config(id);
  }
  asio::awaitable<std::expected<cp::ConfigStream<cp::ChaosConfigUpdate>, std::string>> subscribe_chaos_config(
      std::uint64_t id) override {
    co_return co_await events_->subscribe_chaos_config(id);
  }

 private:
  std::shared_ptr<cp::ConfigEvents> events_;
};

// A None pattern falls back to the plain legacy percentage, so a link with only loss_out = 3
// prints "3%".
std::string loss_text(const state::ChaosLossPattern& pattern, std::uint8_t legacy) {
  switch (pattern.kind) {
    case state::ChaosLossPatternKind::IndependentPercentage:
      return fmt::format("{}%", pattern.percentage);
    case state::ChaosLossPatternKind::PeriodicRandomWindow:
      return fmt::format("random_window(window={}ms,period={}ms)", pattern.window_ms, pattern.period_ms);
    case state::ChaosLossPatternKind::None:
      break;
  }
  return fmt::format("{}%", legacy);
}

// Which column of the event table a chaos event is logged under.
enum class ChaosEventSource : std::uint8_t { InitialRead, Subscription };

// Valid and Cleared events go through the store's revision check. The check returns an error for
// settings the store refuses, false for a revision that is not newer (kept silent), and true when
// the change is applied. Unset clears without a revision and logs only if settings were present.
// Invalid clears at the event's revision and always warns, recording whether the clear took
// effect.
void apply_chaos_event(state::ClientCoreState& state, const cp::ChaosConfigUpdate& event, ChaosEventSource source) {
  using Kind = cp::ChaosConfigUpdate::Kind;
  switch (event.kind) {
    case Kind::Valid: {
      const std::uint64_t revision = event.settings.revision;
      // The summary is taken from the event's settings before they are handed to the store.
      const std::string summary = describe_chaos_config(event.settings);
      auto applied = state::apply_chaos_config(state, revision, event.settings);
      if (!applied) {
        TOLV_WARN(kTarget, "chaos config invalid",
                  {{"revision", revision}, {"error", state::chaos_loss_error_text(applied.error())}});
      } else if (*applied) {
        // The initial read logs as "loaded" and later stream items log as "updated", so the two
        // can be told apart in the log.
        TOLV_INFO(kTarget, source == ChaosEventSource::InitialRead ? "chaos config loaded" : "chaos config updated",
                  {{"revision", revision}, {"summary", summary}});
      }
      return;
    }
    case Kind::Cleared: {
      auto applied = state::apply_chaos_config(state, event.revision, std::nullopt);
      if (applied && *applied) TOLV_INFO(kTarget, "chaos config cleared", {{"revision", event.revision}});
      return;
    }
    case Kind::Unset:
      if (state.probing().clear_chaos_config()) TOLV_INFO(kTarget, "chaos config cleared from unversioned snapshot");
      return;
    case Kind::Invalid: {
      auto applied = state::apply_chaos_config(state, event.revision, std::nullopt);
      TOLV_WARN(kTarget, "chaos config invalid",
                {{"revision", event.revision}, {"applied", applied.value_or(false)}, {"error", event.error}});
      return;
    }
  }
}

// A document that fails to parse is only logged, and the catalogue already in the store stays in
// place. On success, the parsed catalogue goes to the store together with the event label
// ("reconnect" or "refresh").
void apply_relay_document(state::ClientCoreState& state, const std::string& document, std::string_view event,
                          std::string_view parse_failed_message) {
  auto parsed = state::parse_sdr_relay_catalog_text(document);
  if (!parsed) {
    TOLV_WARN(kTarget, parse_failed_message, {{"error", parsed.error().message}});
    return;
  }
  state::note_sdr_relay_catalog_applied(state, std::move(*parsed), event);
}

}  // namespace

std::shared_ptr<ConfigEventSource> config_event_source(std::shared_ptr<cp::ConfigEvents> events) {
  return std::make_shared<ControlPlaneEventSource>(std::move(events));
}

// Races the token against a steady timer, and whichever finishes first cancels the other. The
// result is true only when cancellation won; the watches treat that as their end.
RuntimeSleep steady_sleep() {
  return [](std::chrono::milliseconds delay, const rt::CancellationToken& token) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto won = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
    co_return won.index() == 0;
  };
}

// Each path pairs its client-link value with its egress-link value. For example, route 7 with
// client loss 3% and egress loss 12% gives "7 loss=3%/12% lat=20/5 jit=2/0". The client outbound
// part appears only when its pattern is set.
std::string describe_chaos_config(const state::ChaosSettings& config) {
  std::string out = fmt::format("paths={}", config.paths.size());
  if (config.client_outbound_loss_pattern.kind != state::ChaosLossPatternKind::None) {
    out += " | client_outbound_loss=" + loss_text(config.client_outbound_loss_pattern, 0);
  }
  for (const auto& path : config.paths) {
    const auto& c = path.client_link;
    const auto& e = path.egress_link;
    out += fmt::format(" | {} loss={}/{} lat={}/{} jit={}/{}", path.route_id, loss_text(c.loss_out_pattern, c.loss_out),
                       loss_text(e.loss_out_pattern, e.loss_out), c.latency_out_ms, e.latency_out_ms, c.jitter_out_ms,
                       e.jitter_out_ms);
  }
  return out;
}

void store_bypass_cidrs(state::ClientCoreState& state, const cp::BypassCidrs& cidrs,
                        measurement::EventRateLimiter& malformed_log) {
  // A fresh trie for each list means the new list fully replaces the old one, so entries of an
  // earlier list never linger.
  bypass::BypassTrie trie;
  // One timestamp covers the whole list, so the rate limiter sees every malformed entry of a list
  // at the same moment.
  const auto now = state.clock().now();
  for (const auto& cidr : cidrs) bypass::parse_bypass_cidr(trie, cidr, malformed_log, now);
  // The trie is fully built before it is stored.
  state.packet_path().bypass_ranges().store(std::move(trie));
}

asio::awaitable<void> watch_bypass_cidrs(ConfigWatchInputs in, rt::CancellationToken token) {
  // The limiter is created once per watch and reused across lists and resubscriptions, so a flood
  // of malformed entries stays rate limited for the whole watch.
  auto malformed_log = bypass::malformed_cidr_log();
  while (!token.is_cancelled()) {
    auto subscribed = co_await in.events->subscribe_bypass_cidrs();
    if (!subscribed) {
      TOLV_WARN(kTarget, "bypass cidr watch start failed", {{"error", subscribed.error()}});
      // True means the token was cancelled during the pause, so the watch ends without another
      // attempt.
      if (co_await in.sleep(kConfigWatchRetryPause, token)) co_return;
      continue;
    }
    TOLV_DEBUG(kTarget, "bypass cidr watch started");
    auto stream = std::move(*subscribed);
    for (;;) {
      // next() yields nothing when the stream has closed, or an error such as a lag; either one
      // ends this subscription.
      auto item = co_await stream.next();
      if (!item) break;  // closed: pause, then a new subscription
      if (!*item) {
        TOLV_WARN(kTarget, "bypass cidr watch error", {{"error", item->error()}});
        break;
      }
      const cp::BypassCidrs& cidrs = **item;
      // The channel carries an empty list when the control plane cleared it.
      store_bypass_cidrs(*in.state, cidrs, malformed_log);
      // Every list, empty ones included, bumps the routing generation after the new ranges are
      // stored.
      in.state->probing().bump_routing_generation();
      if (cidrs.empty()) {
        TOLV_INFO(kTarget, "bypass cidrs cleared");
      } else {
        TOLV_INFO(kTarget, "bypass cidrs updated", {{"count", static_cast<std::uint64_t>(cidrs.size())}});
      }
    }
    // The old subscription stays open through the pause.
    if (co_await in.sleep(kConfigWatchRetryPause, token)) co_return;
  }
}

asio::awaitable<void> watch_chaos_config(ConfigWatchInputs in, rt::CancellationToken token) {
  // The client instance id addresses both the chaos read and the chaos subscription to this
  // client.
  const std::uint64_t client = in.state->client_instance_id();
  // One read before the loop. A failed read is logged and the watch still subscribes, and
  // resubscribing never repeats the read.
  auto current = co_await in.events->current_chaos_config(client);
  if (!current) {
    TOLV_WARN(kTarget, "chaos config read failed", {{"error", current.error()}});
  } else {
    apply_chaos_event(*in.state, *current, ChaosEventSource::InitialRead);
  }
  while (!token.is_cancelled()) {
    auto subscribed = co_await in.events->subscribe_chaos_config(client);
    if (!subscribed) {
      TOLV_WARN(kTarget, "chaos config watch start failed", {{"error", subscribed.error()}});
      if (co_await in.sleep(kConfigWatchRetryPause, token)) co_return;
      continue;
    }
    TOLV_DEBUG(kTarget, "chaos config watch started");
    auto stream = std::move(*subscribed);
    for (;;) {
      auto item = co_await stream.next();
      if (!item) break;
      if (!*item) {
        TOLV_WARN(kTarget, "chaos config watch error", {{"error", item->error()}});
        break;
      }
      apply_chaos_event(*in.state, **item, ChaosEventSource::Subscription);
    }
    if (co_await in.sleep(kConfigWatchRetryPause, token)) co_return;
  }
}

asio::awaitable<void> watch_sdr_relay_catalog(ConfigWatchInputs in, rt::CancellationToken token) {
  while (!token.is_cancelled()) {
    auto subscribed = co_await in.events->subscribe_sdr_relay_catalog();
    if (!subscribed) {
      TOLV_WARN(kTarget, "sdr relay catalog watch start failed", {{"error", subscribed.error()}});
      if (co_await in.sleep(kConfigWatchRetryPause, token)) co_return;
      continue;
    }
    TOLV_DEBUG(kTarget, "sdr relay catalog watch started");
    auto stream = std::move(*subscribed);
    // The current catalogue is read after each subscription opens, so a reconnect picks up what
    // changed while no stream was open. A failed read does not stop the stream from being used.
    auto current = co_await in.events->current_sdr_relay_catalog();
    if (!current) {
      TOLV_WARN(kTarget, "sdr relay catalog reconnect get failed", {{"error", current.error()}});
    } else if (!*current) {
      TOLV_DEBUG(kTarget, "sdr relay catalog absent on reconnect");
    } else {
      apply_relay_document(*in.state, **current, "reconnect", "sdr relay catalog parse failed on reconnect");
    }
    for (;;) {
      auto item = co_await stream.next();
      if (!item) break;
      if (!*item) {
        TOLV_WARN(kTarget, "sdr relay catalog watch error", {{"error", item->error()}});
        break;
      }
      // A stream item without a document clears the catalogue: an empty one is stored and the
      // routing generation is bumped.
      if (const auto& document = **item) {
        apply_relay_document(*in.state, *document, "refresh", "sdr relay catalog parse failed");
      } else {
        in.state->probing().sdr_relay_catalog().store(state::SdrRelayCatalog{});
        in.state->probing().bump_routing_generation();
        TOLV_INFO(kTarget, "sdr relay catalog cleared");
      }
    }
    if (co_await in.sleep(kConfigWatchRetryPause, token)) co_return;
  }
}

// Each watch gets its own child token, so cancelling run_token ends all of them. The relay watch
// runs only in SDR mode.
void spawn_config_watches(const asio::any_io_executor& ex, const ConfigWatchInputs& inputs,
                          const rt::CancellationToken& run_token, bool sdr_mode) {
  auto chaos = run_token.child();
  spawn_runtime_task(ex, "chaos_config_watch", chaos, watch_chaos_config(inputs, chaos));
  auto bypass = run_token.child();
  spawn_runtime_task(ex, "bypass_cidrs_watch", bypass, watch_bypass_cidrs(inputs, bypass));
  if (sdr_mode) {
    auto relays = run_token.child();
    spawn_runtime_task(ex, "sdr_relay_catalog_watch", relays, watch_sdr_relay_catalog(inputs, relays));
  }
}

}  // namespace tolv::runtime
