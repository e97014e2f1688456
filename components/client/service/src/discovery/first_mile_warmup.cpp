/*
 * First-mile warmup probes one node per pop taken from the bootstrap response and installs the
 * outcomes as a new first-mile generation. A run is admitted only with a session identity and a
 * background-probe permit taken without waiting. Targets are deduplicated by pop and rotated by
 * the client instance id plus the current generation. They are then probed through a bounded batch
 * that races a change of session identity. On a change the run stops without installing. Otherwise
 * each target's result is logged, described with the target's identity and installed; a successful
 * install refreshes discovered nodes, signals the API and bumps the generation watch.
 */
#include "discovery/first_mile_warmup.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "main/routines/routines.hpp"
#include "networking/probe-runtime/probe_batch.hpp"
#include "probe_runners/first_mile/first_mile_warmup_target.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/probe_permits.hpp"
#include "state/probing/valve_sdr.hpp"
#include "state/watch_channel.hpp"
#include "tolv_api_v1.pb.h"
#include "util/number_text.hpp"

namespace tolv::discovery {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The strings are moved out of the protobuf target, so the caller must not read that target's
// fields afterwards.
template <class Target>
NodeProbeTarget node_target(Target& target) {
  return NodeProbeTarget{std::move(*target.mutable_node_id()), std::move(*target.mutable_pop_id()),
                         std::move(*target.mutable_addr()), std::move(*target.mutable_city()),
                         std::move(*target.mutable_datacenter())};
}

// The target's identity and address overwrite whatever the runner put in these fields of the
// result.
state::FirstMileResult described(state::FirstMileResult result, const FirstMileProbeTarget& target) {
  result.node_id = target.node_id;
  result.pop_id = target.pop_id;
  result.city = target.city;
  result.datacenter = target.datacenter;
  result.addr_text = target.addr.to_string();
  result.node_addr = target.addr;
  return result;
}

// An unavailable target is logged as a warning without any metrics. Every other outcome is logged
// at info.
void log_target_result(const FirstMileProbeTarget& target, const state::FirstMileResult& result) {
  const std::string addr = target.addr.to_string();
  if (result.outcome == state::FirstMileOutcome::Unavailable) {
    TOLV_WARN(kDiscoveryLogTarget, "first-mile warmup unavailable",
              {{"probe_name", "node_echo"},
               {"probe_use", "first_mile"},
               {"probe_addr", addr},
               {"node_id", target.node_id},
               {"pop_id", target.pop_id}});
    return;
  }
  const std::optional<double> rtt = result.outcome == state::FirstMileOutcome::Measured
                                        ? std::optional<double>(result.rtt_ewma_ms)
                                        : std::nullopt;
  const std::string rtt_text = main::format_optional_trimmed_float(rtt);
  const std::string jitter_text = main::format_optional_trimmed_float(result.jitter_ewma_ms);
  const std::string loss_text = util::format_trimmed_float(result.loss_pct);
  TOLV_INFO(kDiscoveryLogTarget, "first-mile warmup complete",
            {{"probe_name", "node_echo"},
             {"probe_use", "first_mile"},
             {"probe_addr", addr},
             {"node_id", target.node_id},
             {"pop_id", target.pop_id},
             {"rtt_ewma_ms", rtt_text},
             {"jitter_ewma_ms", jitter_text},
             {"loss_pct", loss_text},
             {"sample_count", result.samples},
             {"warmup_probes_sent", result.warmup_probes_sent},
             {"first_mile_timeout_ms", probe_runners::kFirstMileTimeoutMs}});
}

}  // namespace

// Ingress pops are collected before any target is moved. In the fallback branch the ingress
// targets' pop_id strings are moved out, so this loop must run first.
WarmupTargets warmup_targets_from_bootstrap(tolv::api::v1::GetClientBootstrapResponse bootstrap) {
  WarmupTargets out;
  for (const auto& target : bootstrap.ingress_probe_targets()) {
    if (!target.pop_id().empty()) out.ingress_pops.insert(target.pop_id());
  }
  if (bootstrap.first_mile_probe_targets_size() > 0) {
    for (auto& target : *bootstrap.mutable_first_mile_probe_targets()) out.targets.push_back(node_target(target));
  } else {
    for (auto& target : *bootstrap.mutable_ingress_probe_targets()) out.targets.push_back(node_target(target));
  }
  return out;
}

// Targets without a parseable address or without a pop and node id are skipped with a warning. For
// each pop the first valid target is kept and later ones are logged as duplicates. The map is
// ordered by pop id.
std::map<std::string, FirstMileProbeTarget> update_first_mile_targets(const std::vector<NodeProbeTarget>& targets) {
  std::map<std::string, FirstMileProbeTarget> out;
  for (const auto& target : targets) {
    auto addr = util::parse_socket_address(target.addr);
    if (!addr) {
      TOLV_WARN(kDiscoveryLogTarget, "first-mile probe target address unparseable",
                {{"node_id", target.node_id}, {"addr", target.addr}, {"error", addr.error()}});
      continue;
    }
    if (target.pop_id.empty() || target.node_id.empty()) {
      TOLV_WARN(kDiscoveryLogTarget, "first-mile probe target missing identity",
                {{"pop_id", target.pop_id}, {"node_id", target.node_id}, {"addr", target.addr}});
      continue;
    }
    if (const auto kept = out.find(target.pop_id); kept != out.end()) {
      const std::string selected_addr = kept->second.addr.to_string();
      const std::string skipped_addr = addr->to_string();
      TOLV_WARN(kDiscoveryLogTarget, "duplicate first-mile pop probe target",
                {{"pop_id", target.pop_id},
                 {"selected_node_id", kept->second.node_id},
                 {"selected_addr", selected_addr},
                 {"skipped_node_id", target.node_id},
                 {"skipped_addr", skipped_addr}});
      continue;
    }
    out.emplace(target.pop_id, FirstMileProbeTarget{target.pop_id, target.node_id, target.city, target.datacenter, *addr});
  }
  return out;
}

// The rotation is (instance id + generation) mod n, and n = 0 returns 0 to avoid dividing by zero.
// Instance 7 with generation 2 and n = 4 gives 9 % 4 = 1.
std::size_t first_mile_rotation(std::uint64_t client_instance_id, std::uint64_t generation, std::size_t n) {
  if (n == 0) return 0;
  return static_cast<std::size_t>((client_instance_id + generation) % n);  // unsigned: the sum wraps
}

// The label has the form pop:node@address, for example "fra:n1@" followed by the address text.
std::string first_mile_target_label(const FirstMileProbeTarget& target) {
  return target.pop_id + ":" + target.node_id + "@" + target.addr.to_string();
}

// Every outcome other than Unavailable counts as measured, and the unavailable count is the rest
// of the results.
bool log_first_mile_generation(state::ClientCoreState& state, const WarmupAdmission& admission,
                               state::FirstMileResultMap results, std::set<std::string> ingress_pops,
                               const std::vector<std::string>& labels) {
  std::uint64_t measured = 0;
  for (const auto& [pop, result] : results) measured += result.outcome != state::FirstMileOutcome::Unavailable;
  const std::uint64_t unavailable = results.size() - measured;
  const state::FirstMileInstall installed = state::install_first_mile_measurements(
      state, admission.epoch, std::move(ingress_pops), std::move(results), admission.identity);
  if (!installed.installed) return false;
  std::vector<std::string> quoted;
  quoted.reserve(labels.size());
  for (const auto& label : labels) quoted.push_back("\"" + label + "\"");
  const std::string targets = fmt::format("[{}]", fmt::join(quoted, ", "));
  TOLV_INFO(kDiscoveryLogTarget, "first-mile pop generation updated",
            {{"first_mile_generation", installed.generation},
             {"probe_target_count", static_cast<std::uint64_t>(labels.size())},
             {"measured_pop_count", measured},
             {"unavailable_pop_count", unavailable},
             {"probe_targets", targets}});
  state::refresh_discovered_nodes(state);
  state.api().signal_first_mile_change();
  state.probing().first_mile_generation().send_modify([](std::uint64_t& value) { ++value; });  // wraps
  return true;
}

// The default runner captures the clock and counters by value, so each target run uses the same
// copies.
boost::asio::awaitable<void> run_first_mile_warmup(tolv::api::v1::GetClientBootstrapResponse bootstrap,
                                                   std::shared_ptr<state::ClientCoreState> state) {
  auto clock = state->api().clock();
  auto counters = state->probing().probe_outcome_counters();
  WarmupTargetRunner runner = [clock, counters](const FirstMileProbeTarget& target) {
    return probe_runners::run_first_mile_warmup_target(target.addr, clock, counters);
  };
  auto warming = run_first_mile_warmup(std::move(bootstrap), std::move(state), std::move(runner));
  co_await std::move(warming);
}

// The watch is taken before the identity is read, so a change that happens after admission still
// completes changed().
boost::asio::awaitable<void> run_first_mile_warmup(tolv::api::v1::GetClientBootstrapResponse bootstrap,
                                                   std::shared_ptr<state::ClientCoreState> state,
                                                   WarmupTargetRunner runner) {
  WarmupTargets split = warmup_targets_from_bootstrap(std::move(bootstrap));
  auto identity_changes = state->api().session_identity_watch();

  // Admission: a session identity, and a background-probe permit taken without waiting.
  const std::optional<std::uint64_t> identity = state->api().current_session_identity();
  if (!identity) co_return;
  std::optional<state::BackgroundProbePermit> permit = state::try_background_probe_permit(*state);
  if (!permit) co_return;
  const WarmupAdmission admission{*identity, permit->generation()};

  auto by_pop = update_first_mile_targets(split.targets);
  std::vector<FirstMileProbeTarget> targets;
  targets.reserve(by_pop.size());
  for (auto& [pop, target] : by_pop) targets.push_back(std::move(target));

  if (targets.empty()) {
    log_first_mile_generation(*state, admission, {}, std::move(split.ingress_pops), {});
    co_return;
  }

  const std::uint64_t generation = state->probing().first_mile_measurements().load()->generation;
  std::rotate(targets.begin(),
              targets.begin() + static_cast<std::ptrdiff_t>(
                                    first_mile_rotation(state->client_instance_id(), generation, targets.size())),
              targets.end());
  TOLV_INFO(kDiscoveryLogTarget, "first-mile warmup batch started",
            {{"target_count", static_cast<std::uint64_t>(targets.size())},
             {"max_concurrent_targets", static_cast<std::uint64_t>(kMaxConcurrentTargets)},
             {"max_aggregate_pps", kMaxAggregatePps}});

  auto batch = probe_runtime::run_probe_batch(
      targets, kMaxConcurrentTargets,
      [runner](std::size_t, const FirstMileProbeTarget& target) { return runner(target); });
  auto identity_wait = identity_changes.changed();
  auto race = std::move(identity_wait) || std::move(batch);
  auto raced = co_await std::move(race);
  // The identity is looked at first, also when the last run ended at the same time.
  if (raced.index() == 0 || identity_changes.has_changed()) {
    TOLV_DEBUG(kDiscoveryLogTarget, "first-mile warmup suspended");
    co_return;
  }
  std::vector<state::FirstMileResult> measured = std::move(std::get<1>(raced));

  state::FirstMileResultMap results;
  std::vector<std::string> labels;
  labels.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    labels.push_back(first_mile_target_label(targets[i]));
    log_target_result(targets[i], measured[i]);
    results.emplace(targets[i].pop_id, described(std::move(measured[i]), targets[i]));
  }
  std::sort(labels.begin(), labels.end());
  log_first_mile_generation(*state, admission, std::move(results), std::move(split.ingress_pops), labels);
}

}  // namespace tolv::discovery
