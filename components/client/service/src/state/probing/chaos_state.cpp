/*
 * Turns control-plane chaos settings into a ChaosState of loss schedules and per-route path rules,
 * and publishes it through the probing store's chaos cell. Seeds for periodic loss windows are
 * derived from the launch random value, the revision, the client instance id and, for path rules,
 * the route id. As a result, one revision on one client in one launch always yields the same
 * seeds. apply_chaos_config accepts only newer revisions unless restart_chaos_revision_baseline
 * set the reset flag. It publishes an empty state on a conversion error and bumps the routing
 * generation whenever it publishes.
 */
#include "state/probing/chaos_state.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "state/log_target.hpp"

namespace tolv::state {

namespace {

using overlay_protocol::ChaosLossIndependent;
using overlay_protocol::ChaosLossOff;
using overlay_protocol::ChaosLossPeriodic;

// SplitMix64 step without its last xor-shift.
constexpr std::uint64_t mix_step(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  return (z ^ (z >> 27)) * 0x94D049BB133111EBull;
}

// fold is the closing xor-shift that mix_step omits; finish applies both, giving a full SplitMix64
// output step.
constexpr std::uint64_t fold(std::uint64_t z) { return z ^ (z >> 31); }
constexpr std::uint64_t finish(std::uint64_t z) { return fold(mix_step(z)); }

constexpr std::uint64_t kLossScheduleTag = 0x6C6F73732D736368ull;  // "loss-sch"
constexpr std::uint64_t kSeedOutbound = 0x910A2DEC89025CC1ull;
constexpr std::uint64_t kSeedInbound = 0x975835DE1C9756CEull;

// The part shared by the client seed and the path seeds.
constexpr std::uint64_t seed_stem(std::uint64_t launch_random, std::uint64_t revision, std::uint64_t client) {
  // Each input is mixed on its own and xored into the folded running value, so every one of
  // launch_random, revision and client feeds the stem.
  const std::uint64_t s1 = fold(mix_step(launch_random ^ kLossScheduleTag) ^ mix_step(revision));
  return fold(mix_step(s1) ^ mix_step(client));
}

std::expected<ChaosLossSchedule, ChaosLossError> periodic_schedule(std::uint32_t period_ms, std::uint32_t window_ms,
                                                                   std::uint64_t seed) {
  // Checked in this order, so period 0 with window 0 reports PeriodZero; a window equal to its
  // period is accepted.
  if (period_ms == 0) return std::unexpected(ChaosLossError::PeriodZero);
  if (window_ms == 0) return std::unexpected(ChaosLossError::WindowZero);
  if (window_ms > period_ms) return std::unexpected(ChaosLossError::WindowExceedsPeriod);
  return ChaosLossPeriodic{std::chrono::milliseconds(period_ms), std::chrono::milliseconds(window_ms), seed};
}

ChaosLossSchedule independent_or_off(std::uint8_t percentage) {
  // Zero percent becomes off rather than an independent schedule of 0.
  if (percentage == 0) return ChaosLossOff{};
  return ChaosLossIndependent{percentage};
}

// One direction of a path: the typed pattern against the older single
// percentage of the same direction.
std::expected<ChaosLossSchedule, ChaosLossError> path_direction_schedule(const ChaosLossPattern& pattern,
                                                                         std::uint8_t legacy, std::uint64_t seed) {
  switch (pattern.kind) {
    case ChaosLossPatternKind::IndependentPercentage:
      if (pattern.percentage > 100) return std::unexpected(ChaosLossError::PercentageAbove100);
      // Typed 20 with legacy 0 or 20 gives independent 20%; typed 20 with legacy 30 is a conflict.
      if (legacy != 0 && legacy != pattern.percentage) return std::unexpected(ChaosLossError::TypedLegacyConflict);
      return independent_or_off(pattern.percentage);
    case ChaosLossPatternKind::None:
      // Without a typed pattern the legacy percentage decides alone; its bound above 100 is
      // checked by the caller before this call.
      return independent_or_off(legacy);
    case ChaosLossPatternKind::PeriodicRandomWindow: {
      auto periodic = periodic_schedule(pattern.period_ms, pattern.window_ms, seed);
      // A legacy percentage beside a valid periodic pattern conflicts; an invalid periodic pattern
      // reports its own error first.
      if (periodic && legacy != 0) return std::unexpected(ChaosLossError::TypedLegacyConflict);
      return periodic;
    }
  }
  return ChaosLossOff{};
}

std::string describe_rules(const std::vector<ChaosPathRule>& rules) {
  std::string out;
  for (const ChaosPathRule& rule : rules) {
    if (!out.empty()) out += "; ";
    out += fmt::format("route {} out={} in={}", rule.route_id, describe_chaos_schedule(rule.outbound),
                       describe_chaos_schedule(rule.inbound));
  }
  // No rules reads as "none" in the log.
  return out.empty() ? std::string("none") : out;
}

void log_applied(const ChaosState& state) {
  TOLV_INFO(kTarget, "chaos config applied",
            {{"revision", state.revision},
             {"client_outbound_loss", describe_chaos_schedule(state.schedule)},
             {"path_rules", static_cast<std::uint64_t>(state.path_rules.size())},
             {"path_loss", describe_rules(state.path_rules)}});
}

ChaosState empty_state(std::uint64_t revision, std::chrono::steady_clock::time_point epoch) {
  ChaosState state;
  state.epoch = epoch;
  state.schedule = ChaosLossOff{};
  state.revision = revision;
  return state;
}

}  // namespace

std::string_view chaos_loss_error_text(ChaosLossError error) {
  switch (error) {
    case ChaosLossError::PercentageAbove100:
      return "loss percentage must not exceed 100";
    case ChaosLossError::TypedLegacyConflict:
      return "typed and legacy loss percentages conflict";
    case ChaosLossError::PeriodZero:
      return "periodic loss period must be greater than zero";
    case ChaosLossError::WindowZero:
      return "periodic loss window must be greater than zero";
    case ChaosLossError::WindowExceedsPeriod:
      return "periodic loss window must not exceed its period";
  }
  return "";
}

std::uint64_t chaos_client_seed(std::uint64_t launch_random, std::uint64_t revision,
                                std::uint64_t client_instance_id) {
  const std::uint64_t s2 = seed_stem(launch_random, revision, client_instance_id);
  // No route id enters here; the stem is finished through a chain of fixed constants ending with
  // kSeedOutbound.
  return finish(kSeedOutbound ^ finish(0x1D0B14E4DB018FEDull ^ finish(0xE220A8397B1DCDAFull ^ finish(s2))));
}

ChaosPathSeeds chaos_path_seeds(std::uint64_t launch_random, std::uint64_t revision, std::uint64_t client_instance_id,
                                std::uint64_t route_id) {
  const std::uint64_t s2 = seed_stem(launch_random, revision, client_instance_id);
  // The route id is mixed in the same way as the stem inputs; the two directions share `base` and
  // are separated by xoring kSeedOutbound or kSeedInbound before a final finish.
  const std::uint64_t s3 = fold(mix_step(s2) ^ mix_step(route_id));
  const std::uint64_t base = finish(kSeedOutbound ^ finish(s3));
  return {finish(kSeedOutbound ^ base), finish(kSeedInbound ^ base)};
}

std::expected<ChaosPathRule, ChaosLossError> convert_chaos_path_rule(const ChaosPathSettings& path,
                                                                     std::uint64_t launch_random,
                                                                     std::uint64_t revision,
                                                                     std::uint64_t client_instance_id) {
  ChaosPathRule rule;
  // entry_addr is preferred; ingress_addr is used only when entry_addr is empty.
  const std::string& addr_text = path.entry_addr.empty() ? path.ingress_addr : path.entry_addr;
  if (auto addr = util::parse_socket_address(addr_text)) {
    rule.address = *addr;
  } else {
    // An unparseable address is only logged; the rule keeps its default address and conversion
    // continues.
    TOLV_WARN(kTarget, "chaos path address unparseable", {{"addr", addr_text}, {"error", addr.error()}});
  }

  const ChaosLinkSettings& link = path.client_link;
  // Outbound is validated and built before inbound, so when both directions are bad the outbound
  // error is reported.
  if (link.loss_out > 100) return std::unexpected(ChaosLossError::PercentageAbove100);
  const ChaosPathSeeds seeds = chaos_path_seeds(launch_random, revision, client_instance_id, path.route_id);
  auto outbound = path_direction_schedule(link.loss_out_pattern, link.loss_out, seeds.outbound);
  if (!outbound) return std::unexpected(outbound.error());
  if (link.loss_in > 100) return std::unexpected(ChaosLossError::PercentageAbove100);
  auto inbound = path_direction_schedule(link.loss_in_pattern, link.loss_in, seeds.inbound);
  if (!inbound) return std::unexpected(inbound.error());

  rule.route_id = path.route_id;
  rule.outbound = *outbound;
  rule.inbound = *inbound;
  rule.latency_out_ms = link.latency_out_ms;
  rule.latency_in_ms = link.latency_in_ms;
  rule.jitter_out_ms = link.jitter_out_ms;
  rule.jitter_in_ms = link.jitter_in_ms;
  return rule;
}

std::expected<std::vector<ChaosPathRule>, ChaosLossError> collect_chaos_path_rules(
    const std::vector<ChaosPathSettings>& paths, std::uint64_t launch_random, std::uint64_t revision,
    std::uint64_t client_instance_id) {
  std::vector<ChaosPathRule> rules;
  rules.reserve(paths.size());
  for (const ChaosPathSettings& path : paths) {
    auto rule = convert_chaos_path_rule(path, launch_random, revision, client_instance_id);
    // The first failing path aborts the whole collection and returns no partial rules.
    if (!rule) return std::unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::expected<ChaosLossSchedule, ChaosLossError> build_client_chaos_schedule(const ChaosLossPattern& pattern,
                                                                             std::uint64_t seed) {
  switch (pattern.kind) {
    case ChaosLossPatternKind::IndependentPercentage:
      // The client schedule has no legacy percentage to reconcile, unlike path directions.
      if (pattern.percentage > 100) return std::unexpected(ChaosLossError::PercentageAbove100);
      return independent_or_off(pattern.percentage);
    case ChaosLossPatternKind::None:
      return ChaosLossOff{};
    case ChaosLossPatternKind::PeriodicRandomWindow:
      return periodic_schedule(pattern.period_ms, pattern.window_ms, seed);
  }
  return ChaosLossOff{};
}

std::string describe_chaos_schedule(const ChaosLossSchedule& schedule) {
  if (const auto* independent = std::get_if<ChaosLossIndependent>(&schedule)) {
    // Prints for example "independent 20%"; off and any other alternative print "off".
    return fmt::format("independent {}%", independent->percentage);
  }
  if (const auto* periodic = std::get_if<ChaosLossPeriodic>(&schedule)) {
    return fmt::format("periodic {}ms window {}ms", periodic->period.count(), periodic->window.count());
  }
  return "off";
}

std::expected<bool, ChaosLossError> apply_chaos_config(ClientCoreState& state, std::uint64_t revision,
                                                       const std::optional<ChaosSettings>& config) {
  // Set by the round that took effect (a lost race rebuilds from the winner).
  bool failed = false;
  // This placeholder is only read when `failed` is set, and every branch that sets it also assigns
  // `error`.
  ChaosLossError error = ChaosLossError::PercentageAbove100;
  bool publishes = false;
  auto result = state.probing().chaos_config().update([&](const ChaosState& current) -> std::optional<ChaosState> {
    // Reset at the start of each round because a lost race reruns the builder; the flags then
    // describe only the round that took effect.
    failed = false;
    publishes = false;
    // With the reset flag set, even an equal or lower revision is applied; the state published
    // below is built fresh and does not copy the flag.
    const bool newer = revision > current.revision || current.revision_baseline_reset;
    if (!config) {
      // A clear always switches chaos off, so that a schedule of a revision
      // the control plane no longer knows cannot stay in force.
      if (!newer && current.empty()) return std::nullopt;
      publishes = true;
      return empty_state(revision, std::chrono::steady_clock::now());
    }
    if (!newer) return std::nullopt;
    publishes = true;
    const auto epoch = std::chrono::steady_clock::now();
    // Seeds depend on the launch random value and the client id, so they repeat only within one
    // launch of one client.
    const std::uint64_t launch = state.random_seed();
    const std::uint64_t client = state.client_instance_id();
    auto schedule = build_client_chaos_schedule(config->client_outbound_loss_pattern,
                                                chaos_client_seed(launch, revision, client));
    if (!schedule) {
      failed = true;
      error = schedule.error();
      // On error an empty state carrying this revision is still published, so earlier chaos stops
      // and the same revision no longer counts as newer.
      return empty_state(revision, epoch);
    }
    auto rules = collect_chaos_path_rules(config->paths, launch, revision, client);
    if (!rules) {
      failed = true;
      error = rules.error();
      return empty_state(revision, epoch);
    }
    ChaosState next;
    next.path_rules = std::move(*rules);
    next.epoch = epoch;
    next.schedule = *schedule;
    next.revision = revision;
    return next;
  });
  // When no round published, nothing is logged and the routing generation stays put.
  if (!publishes) return false;
  log_applied(*result.published);
  state.probing().bump_routing_generation();
  // The error is returned after publishing, so the caller sees it while chaos is already off.
  if (failed) return std::unexpected(error);
  return true;
}

void reset_chaos_state(ClientCoreState& state) {
  // Revision 0 makes any later positive revision count as newer; the store overwrites the cell
  // without comparing it to the current state.
  ChaosState empty = empty_state(0, std::chrono::steady_clock::now());
  state.probing().chaos_config().store(empty);
  log_applied(empty);
  state.probing().bump_routing_generation();
}

void restart_chaos_revision_baseline(ClientCoreState& state) {
  state.probing().chaos_config().update([](const ChaosState& current) -> std::optional<ChaosState> {
    // Already set means nothing is published; the routing generation is not bumped because the
    // schedules do not change.
    if (current.revision_baseline_reset) return std::nullopt;
    ChaosState next = current;
    next.revision_baseline_reset = true;
    return next;
  });
}

}  // namespace tolv::state
