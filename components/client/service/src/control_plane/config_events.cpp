/*
 * Serves three configuration feeds from the control plane (bypass CIDRs, the relay catalog and
 * chaos settings) both as one-off reads from a fresh bootstrap fetch and as broadcast streams.
 * Subscribing to a stream starts the config task unless one is already running; task_running and
 * serving_tasks hand the task over so that a subscriber arriving while it stops is not missed.
 * Chaos and relay data from the API are range-checked and narrowed into state types here, and
 * chaos calls answer only for this client's instance id.
 */
#include "control_plane/config_events.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "control_plane/client_bootstrap.hpp"
#include "control_plane/config_task.hpp"
#include "corvan_admin_runtime_v1.pb.h"
#include "rt/spawn.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/relay_catalog_document.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::control_plane {

namespace admin = corvan::admin::runtime::v1;

namespace {

// The three channels are made in this order; the receiver each creation gives is dropped.
template <class T>
rt::broadcast::Sender<T> config_channel() {
  // Only the sender is kept; receivers are made from it later, when a stream is subscribed.
  return rt::broadcast::channel<T>(kConfigChannelCapacity).first;
}

std::expected<state::ChaosLossPattern, std::string> convert_loss_pattern(const admin::LossPattern* pattern) {
  state::ChaosLossPattern out;
  // An absent pattern yields the default-constructed pattern, not an error.
  if (pattern == nullptr) return out;
  switch (pattern->kind_case()) {
    case admin::LossPattern::kIndependentPercentage:
      // Must fit the uint8_t it is narrowed into: 255 is kept, 256 refused.
      if (pattern->independent_percentage() > 255) {
        return std::unexpected(
            fmt::format("Chaos independent percentage too large: {}", pattern->independent_percentage()));
      }
      out.kind = state::ChaosLossPatternKind::IndependentPercentage;
      out.percentage = static_cast<std::uint8_t>(pattern->independent_percentage());
      return out;
    case admin::LossPattern::kPeriodicRandomWindow:
      out.kind = state::ChaosLossPatternKind::PeriodicRandomWindow;
      // Period and window are copied as they are, with no range check.
      out.period_ms = pattern->periodic_random_window().period_ms();
      out.window_ms = pattern->periodic_random_window().window_ms();
      return out;
    case admin::LossPattern::KIND_NOT_SET:
      break;
  }
  // A present pattern with no kind set is an error, unlike an absent one.
  return std::unexpected(std::string("Chaos loss pattern kind is empty"));
}

std::expected<state::ChaosLinkSettings, std::string> convert_link_chaos(const admin::LinkChaos* link) {
  state::ChaosLinkSettings out;
  if (link == nullptr) return out;
  struct Narrow {
    const char* name;
    std::uint32_t value;
    std::uint32_t limit;
  };
  // Each field is held to the width of its target: 255 for the loss bytes, 65535 for the
  // millisecond fields, so a latency_out_ms of 70000 is refused.
  const Narrow checks[] = {
      {"loss_out", link->loss_out(), 255},           {"loss_in", link->loss_in(), 255},
      {"latency_out_ms", link->latency_out_ms(), 65535}, {"latency_in_ms", link->latency_in_ms(), 65535},
      {"jitter_out_ms", link->jitter_out_ms(), 65535},   {"jitter_in_ms", link->jitter_in_ms(), 65535},
  };
  for (const auto& check : checks) {
    // The first field over its limit ends the conversion; later ones go unreported.
    if (check.value > check.limit) return std::unexpected(fmt::format("Chaos {} too large: {}", check.name, check.value));
  }
  out.loss_out = static_cast<std::uint8_t>(link->loss_out());
  out.loss_in = static_cast<std::uint8_t>(link->loss_in());
  out.latency_out_ms = static_cast<std::uint16_t>(link->latency_out_ms());
  out.latency_in_ms = static_cast<std::uint16_t>(link->latency_in_ms());
  out.jitter_out_ms = static_cast<std::uint16_t>(link->jitter_out_ms());
  out.jitter_in_ms = static_cast<std::uint16_t>(link->jitter_in_ms());
  // Patterns are converted after the numeric checks, outbound before inbound, so a numeric error
  // wins over a pattern error.
  auto out_pattern = convert_loss_pattern(link->has_loss_out_pattern() ? &link->loss_out_pattern() : nullptr);
  if (!out_pattern) return std::unexpected(std::move(out_pattern.error()));
  auto in_pattern = convert_loss_pattern(link->has_loss_in_pattern() ? &link->loss_in_pattern() : nullptr);
  if (!in_pattern) return std::unexpected(std::move(in_pattern.error()));
  out.loss_out_pattern = *out_pattern;
  out.loss_in_pattern = *in_pattern;
  return out;
}

std::expected<state::ChaosPathSettings, std::string> convert_path_chaos(const admin::PathChaos& path) {
  state::ChaosPathSettings out;
  out.route_id = path.route_id();
  out.ingress_addr = path.ingress_addr();
  out.entry_addr = path.entry_addr();
  // The client link is checked before the egress link; the first error is returned.
  auto client = convert_link_chaos(path.has_client_link() ? &path.client_link() : nullptr);
  if (!client) return std::unexpected(std::move(client.error()));
  auto egress = convert_link_chaos(path.has_egress_link() ? &path.egress_link() : nullptr);
  if (!egress) return std::unexpected(std::move(egress.error()));
  out.client_link = *client;
  out.egress_link = *egress;
  return out;
}

// Receiver first, then the task: a running task always sees the new receiver.
template <class T>
boost::asio::awaitable<ConfigStream<T>> subscribe(const std::shared_ptr<ConfigEventsState>& state,
                                                  const rt::broadcast::Sender<T>& sender,
                                                  std::string_view lag_prefix) {
  // The receiver exists before the task is ensured, so a running task that checks the count
  // afterwards counts it.
  ConfigStream<T> stream(sender.subscribe(), lag_prefix);
  // Orders the receiver count's rise before the running flag's compare-and-set,
  // against the task's store of false before its count check.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // If a task is already running, its compare-and-set fails here and that task serves the new
  // receiver.
  ensure_config_task(state, co_await boost::asio::this_coro::executor);
  co_return stream;
}

}  // namespace

ConfigEventsState::ConfigEventsState(std::shared_ptr<const ApiClient> client_in, rt::CancellationToken shutdown)
    : client(std::move(client_in)),
      shutdown_token(std::move(shutdown)),
      bypass(config_channel<BypassCidrs>()),
      relay_catalog(config_channel<RelayCatalogDocument>()),
      chaos(config_channel<ChaosConfigUpdate>()),
      websocket_enabled(client->websocket_enabled) {}

std::shared_ptr<ConfigEvents> start_config_events(std::shared_ptr<const ApiClient> client,
                                                  rt::CancellationToken shutdown) {
  // One client is shared by the task state and the returned facade.
  auto state = std::make_shared<ConfigEventsState>(client, std::move(shutdown));
  return std::make_shared<ConfigEvents>(std::move(client), std::move(state));
}

// ---- conversions ------------------------------------------------------------

ChaosConfigUpdate validate_chaos_config(std::uint64_t revision, const admin::ChaosConfig* config) {
  // Without a config, a nonzero revision gives a cleared update and revision 0 an unset one.
  if (config == nullptr) return revision != 0 ? ChaosConfigUpdate::cleared(revision) : ChaosConfigUpdate::unset();
  state::ChaosSettings settings;
  settings.revision = revision;
  settings.paths.reserve(static_cast<std::size_t>(config->paths_size()));
  for (const auto& path : config->paths()) {
    auto converted = convert_path_chaos(path);
    // One bad path makes the whole update invalid, still carrying its revision.
    if (!converted) return ChaosConfigUpdate::invalid(std::move(converted.error()), revision);
    settings.paths.push_back(std::move(*converted));
  }
  // The top-level outbound pattern is checked only after every path has passed.
  auto pattern = convert_loss_pattern(
      config->has_client_outbound_loss_pattern() ? &config->client_outbound_loss_pattern() : nullptr);
  if (!pattern) return ChaosConfigUpdate::invalid(std::move(pattern.error()), revision);
  settings.client_outbound_loss_pattern = *pattern;
  return ChaosConfigUpdate::valid(std::move(settings));
}

std::expected<std::string, std::string> convert_sdr_relay_catalog(const tolv::api::v1::SdrRelayCatalog& catalog) {
  state::relay_document::SdrRelayCatalog document;
  document.source = catalog.source();
  document.version = catalog.version();
  document.fetched_at = catalog.fetched_at();
  document.relays.reserve(static_cast<std::size_t>(catalog.relays_size()));
  for (const auto& relay : catalog.relays()) {
    state::relay_document::SdrRelayEntry entry;
    entry.pop = relay.pop();
    entry.desc = relay.desc();
    entry.ipv4 = relay.ipv4();
    entry.cidr = relay.cidr();
    if (relay.has_port_range()) {
      const auto& range = relay.port_range();
      // Each end must fit uint16_t: 65535 is kept, 65536 refused.
      if (range.from() > 65535) return std::unexpected(fmt::format("sdr relay port range from too large: {}", range.from()));
      if (range.to() > 65535) return std::unexpected(fmt::format("sdr relay port range to too large: {}", range.to()));
      entry.port_range = {static_cast<std::uint16_t>(range.from()), static_cast<std::uint16_t>(range.to())};
    }
    document.relays.push_back(std::move(entry));
  }
  // The document writer has no failure of its own ("encode sdr relay catalog: ..." never arises).
  return state::serialize_sdr_relay_catalog_document(document);
}

// ---- operations ---------------------------------------------------------------

boost::asio::awaitable<std::expected<ChaosConfigUpdate, std::string>> ConfigEvents::current_chaos_config(
    std::uint64_t client_instance_id) const {
  // A request for another instance id is refused before any network call.
  if (client_instance_id != client_->state->client_instance_id()) {
    co_return std::unexpected(std::string(kForeignChaosClient));
  }
  auto answer = co_await fetch_client_bootstrap(client_);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A response without a chaos section is treated as revision 0 without a config, that is, unset.
  if (!answer->has_chaos_config()) co_return validate_chaos_config(0, nullptr);
  const auto& chaos = answer->chaos_config();
  // A section with a revision but no config gives a cleared update, or unset when the revision is
  // 0.
  co_return validate_chaos_config(chaos.revision(), chaos.has_config() ? &chaos.config() : nullptr);
}

boost::asio::awaitable<std::expected<ConfigStream<ChaosConfigUpdate>, std::string>>
ConfigEvents::subscribe_chaos_config(std::uint64_t client_instance_id) const {
  if (client_instance_id != client_->state->client_instance_id()) {
    co_return std::unexpected(std::string(kForeignChaosClient));
  }
  co_return co_await subscribe(state_, state_->chaos, kChaosLagPrefix);
}

boost::asio::awaitable<std::expected<BypassCidrs, std::string>> ConfigEvents::current_bypass_cidrs() const {
  auto answer = co_await fetch_client_bootstrap(client_);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Copied in the order the response lists them.
  co_return BypassCidrs(answer->bypass_cidrs().begin(), answer->bypass_cidrs().end());
}

boost::asio::awaitable<ConfigStream<BypassCidrs>> ConfigEvents::subscribe_bypass_cidrs() const {
  co_return co_await subscribe(state_, state_->bypass, kBypassLagPrefix);
}

boost::asio::awaitable<std::expected<RelayCatalogDocument, std::string>> ConfigEvents::current_sdr_relay_catalog()
    const {
  auto answer = co_await fetch_client_bootstrap(client_);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A response without a catalog gives a default-constructed document, not an error.
  if (!answer->has_sdr_relay_catalog()) co_return RelayCatalogDocument();
  auto converted = convert_sdr_relay_catalog(answer->sdr_relay_catalog());
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  co_return RelayCatalogDocument(std::move(*converted));
}

boost::asio::awaitable<ConfigStream<RelayCatalogDocument>> ConfigEvents::subscribe_sdr_relay_catalog() const {
  co_return co_await subscribe(state_, state_->relay_catalog, kRelayLagPrefix);
}

// ---- the task's hand-over -------------------------------------------------------

void ensure_config_task(const std::shared_ptr<ConfigEventsState>& state, const boost::asio::any_io_executor& ex) {
  bool expected = false;
  // Only the caller that turns false into true spawns the task; every other caller returns, and
  // its receiver already counts for the running task.
  if (!state->task_running.compare_exchange_strong(expected, true)) return;
  // Counted before the spawn; clear_config_task takes the count back when the task stops.
  state->serving_tasks.fetch_add(1);
  // Detached: the task ends by itself (no subscriber left, or the shutdown token).
  (void)rt::spawn(ex, "tolv api config", run_config_task(state));
}

// A receiver on any one of the three channels is enough to keep the task.
bool has_config_subscribers(const ConfigEventsState& state) {
  return state.bypass.receiver_count() > 0 || state.relay_catalog.receiver_count() > 0 ||
         state.chaos.receiver_count() > 0;
}

void clear_config_task(ConfigEventsState& state) {
  state.serving_tasks.fetch_sub(1);
  // The count drops before the flag clears, so while the flag is true the count includes this
  // task.
  state.task_running.store(false);
}

bool release_config_task(ConfigEventsState& state) {
  clear_config_task(state);
  // Pairs with the fence in subscribe: either the subscriber sees the flag false and spawns a
  // task, or this check sees its receiver and resumes.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!has_config_subscribers(state)) return false;
  bool expected = false;
  // Fails when a new subscriber has already spawned a task; this task then stops and the new one
  // serves.
  if (!state.task_running.compare_exchange_strong(expected, true)) return false;
  // True tells the caller to go on running as the task again.
  state.serving_tasks.fetch_add(1);
  return true;
}

}  // namespace tolv::control_plane
