/*
 * Runs quality probing of the session's active route, one generation at a time.
 * `active_route_quality_task` reads the current probe plan and runs a generation for it, then
 * waits for a change whenever there is no plan or the generation was refused. A generation opens a
 * direct echo transport (optional) and an overlay transport. It spawns a probe loop for each leg,
 * and the loops send their events over channels. One select loop folds those events on a shared
 * alarm, evaluates them, and publishes quality records and individual-path lists into the sessions
 * state. A change to the plan, the rate or the episode ends the generation and publishes a stale
 * record. Cancellation stops the loops and drains their channels for a short time.
 */
#include "probe_runners/active_route_quality/active_route_quality.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "probe_runners/active_route_quality/probe_loop/log_target.hpp"
#include "probe_runners/active_route_quality/probe_loop/probe_loop.hpp"
#include "rt/clock.hpp"
#include "rt/select.hpp"
#include "state/client_core_state.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using probe_observability::ProbeSurface;
// Process-wide generation counter starting at 1, used when the inputs carry none; the
// function-local static gives every caller the same counter.
std::shared_ptr<std::atomic<std::uint64_t>> process_generations() {
  static const auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  return counter;
}

// Drops the port: "[x]:p" gives x for bracketed addresses, and "a:p" gives a otherwise.
std::string ip_text(const util::SocketAddress& addr) {
  std::string text = addr.to_string();
  if (!text.empty() && text.front() == '[') return text.substr(1, text.rfind(']') - 1);
  return text.substr(0, text.rfind(':'));
}

// A missing explanation and an empty decision id both give no decision.
std::optional<std::string> decision_of(const pb::ActiveRoute& route) {
  if (!route.has_selection_explanation() || route.selection_explanation().decision_id().empty()) return std::nullopt;
  return route.selection_explanation().decision_id();
}

// Marks a probe leg active in the session's record while it lives.
class ProbeLegGuard {
 public:
  // Sets the leg's path state on construction and clears it on destruction. Copying is deleted so
  // each guard sets and clears exactly once. The destructor also cancels the leg's token.
  ProbeLegGuard(std::shared_ptr<state::ClientCoreState> state, const ActiveRouteProbePlan& plan, PathKind kind,
                rt::CancellationToken token)
      : state_(std::move(state)), id_(plan.traffic_session_id), kind_(plan.destination_kind), path_(kind),
        token_(std::move(token)) {
    state_->sessions().record_path_state(id_, kind_, path_ == PathKind::Overlay, true);
  }
  ProbeLegGuard(const ProbeLegGuard&) = delete;
  ProbeLegGuard& operator=(const ProbeLegGuard&) = delete;
  ~ProbeLegGuard() {
    token_.cancel();
    state_->sessions().record_path_state(id_, kind_, path_ == PathKind::Overlay, false);
  }

 private:
  std::shared_ptr<state::ClientCoreState> state_;
  std::string id_;
  std::uint32_t kind_;
  PathKind path_;
  rt::CancellationToken token_;
};

// Dereferences the loaded active route, so there must be one when this is called.
void publish_stale(state::ClientCoreState& state, const rt::Clock& clock) {
  const auto active = state.sessions().active_route().load();
  state.sessions().record_active_route_quality(build_stale_quality(*active, unix_ms(clock)));
}

// Waits for a change notification, its closing or cancellation; false when
// the task should end.
asio::awaitable<bool> wait_for_change(rt::watch::Receiver<std::uint64_t>& changes, const rt::CancellationToken& cancel) {
  // Checked before waiting, so an already cancelled token returns at once. Otherwise returns
  // `changed()`'s result after marking the change seen.
  if (cancel.is_cancelled()) co_return false;
  auto r = co_await (cancel.cancelled() || changes.changed());
  if (r.index() == 0) co_return false;
  changes.mark_seen();
  co_return std::get<1>(r);
}

// The tick grid and the alarm hub are left empty here; the generation fills them in before
// reconciling.
individual_paths::OverlayProbeHandles handles_of(const ProberInputs& inputs) {
  return {inputs.registry, inputs.overlay_socket, inputs.state, inputs.clock, {}, nullptr};
}

}  // namespace

std::optional<ActiveRouteProbePlan> current_probe_plan(const state::ClientCoreState& state) {
  // An unset probed route gives no plan. An empty decision route is cleared so that no empty
  // decision id gets into the records.
  const auto probed = const_cast<state::ClientCoreState&>(state).sessions().quality_probed_route().load();
  if (!*probed) return std::nullopt;
  auto plan = state::active_route_probe_target(**probed);
  if (plan && plan->decision_route && plan->decision_route->empty()) plan->decision_route.reset();
  return plan;
}

// Carries only identity, state and time, with no direct or overlay metric, and is marked stale.
pb::ActiveRouteQuality build_stale_quality(const pb::ActiveRoute& route, std::uint64_t now_ms) {
  pb::ActiveRouteQuality record;
  record.set_traffic_session_id(route.traffic_session_id());
  record.set_route_fingerprint(state::route_fingerprint(route));
  record.set_route_state(route.state());
  record.set_sampled_at_ms(now_ms);
  record.set_stale(true);
  if (auto decision = decision_of(route)) record.set_decision_id(*decision);
  return record;
}

// Text in the form "R|n1@A1>D1,n2@A2>D2": the route address, then for each hop its node, address
// and destination, each IP without its port.
std::string overlay_probe_path(const ActiveRouteProbePlan& plan) {
  std::string text = ip_text(plan.route_addr) + "|";
  for (std::size_t i = 0; i < plan.hops.size(); ++i) {
    const auto& hop = plan.hops[i];
    if (i > 0) text += ',';
    text += std::to_string(hop.node) + "@" + ip_text(hop.addr) + ">" +
            ip_text(util::SocketAddress::v4(hop.destination, 0));
  }
  return text;
}

// A missing metric leaves its field unset; the initial record in a generation passes neither.
pb::ActiveRouteQuality build_active_route_quality(const ActiveRouteProbePlan& plan,
                                                  std::optional<pb::ActiveRouteQualityMetric> direct,
                                                  std::optional<pb::ActiveRouteQualityMetric> overlay, bool stale,
                                                  std::uint64_t now_ms) {
  pb::ActiveRouteQuality record;
  record.set_traffic_session_id(plan.traffic_session_id);
  record.set_route_fingerprint(plan.route_fingerprint);
  record.set_route_state(static_cast<std::int32_t>(plan.state));
  record.set_sampled_at_ms(now_ms);
  record.set_stale(stale);
  if (direct) *record.mutable_direct() = std::move(*direct);
  if (overlay) *record.mutable_overlay() = std::move(*overlay);
  if (plan.decision_route) record.set_decision_id(*plan.decision_route);
  record.set_overlay_probe_path(overlay_probe_path(plan));
  return record;
}

// Reads the last min(fill, window) send settings of the overlay. If any of them is unknown, the
// flag is left unset. If all are equal, the record also carries their shared revision and delays;
// the manual delay is included only when the view has one.
void apply_window_uniformity(pb::ActiveRouteQuality& record, const ActiveRouteProbeState& overlay) {
  const std::size_t count = std::min<std::size_t>(overlay.delivery_fill(), kOutcomeWindow);
  const auto& ring = overlay.send_settings();
  if (count == 0 || !ring[0]) return;
  bool uniform = true;
  for (std::size_t i = 0; i < count; ++i) {
    if (!ring[i]) return;  // a probe sent under no known setting: unknown
    if (!(*ring[i] == *ring[0])) uniform = false;
  }
  record.set_overlay_loss_window_uniform(uniform);
  if (!uniform) return;
  const state::LossMitigationView view = state::loss_mitigation_view(ring[0]->word);
  auto* shared = record.mutable_overlay_loss_mitigation();
  shared->set_settings_revision(ring[0]->revision);
  if (view.manual_delay_ms) shared->set_manual_delay_ms(*view.manual_delay_ms);
  shared->set_effective_delay_ms(view.effective_delay_ms);
}

// One route, or two equal ids, is the primary and a single route. Any count other than two gives
// {0, not single}. For two routes, a shared destination entry whose first two ingress routes are
// the same pair, in either order, decides the choice. For example, ids {5,9} with ingress {9,5}
// and preferred path 1 give primary 5, which is index 0. Without that, the stored round-trip times
// decide, and primary index 1 means the second route is faster.
CopyChoice copy_plan_for_routes(const state::ClientCoreState& state,
                                const destination_route_store::DestinationRouteStore* store,
                                state::Ipv4Bits game_server, const std::vector<std::uint64_t>& route_ids) {
  if (route_ids.size() == 1 || (route_ids.size() == 2 && route_ids[0] == route_ids[1])) return {0, true};
  if (route_ids.size() != 2) return {0, false};
  const auto entry = const_cast<state::ClientCoreState&>(state).packet_path().destination_route(
      util::SocketAddress::v4(game_server, 0));
  if (entry && entry->is_shared()) {
    const auto& route = *std::get<state::SharedRoute>(entry->route).route;
    if (route.ingress_routes.size() >= 2) {
      const std::uint64_t a = route.ingress_routes[0].route_id;
      const std::uint64_t b = route.ingress_routes[1].route_id;
      if ((a == route_ids[0] && b == route_ids[1]) || (a == route_ids[1] && b == route_ids[0])) {
        const std::uint64_t primary = route.ingress_routes[route.preferred_path == 1 ? 1 : 0].route_id;
        return {static_cast<std::uint8_t>(primary == route_ids[0] ? 0 : 1), route.single_route};
      }
    }
  }
  if (store == nullptr) return {0, false};
  const auto rtts =
      destination_route_store::compare_stored_route_rtts(state, *store, game_server, 2, route_ids[0], route_ids[1]);
  return {static_cast<std::uint8_t>(rtts.b_faster ? 1 : 0), false};
}

// Makes one entry per distinct hop node; the first hop with a node wins. If the selection
// explanation has no path with that route id, a path is built from the hop and the first matching
// route entry, and it is marked as topology incomplete.
std::vector<RoutePathEntry> build_route_quality_records(const ActiveRouteProbePlan& plan,
                                                        const pb::ActiveRoute& active,
                                                        const std::shared_ptr<const rt::Clock>& clock) {
  std::vector<RoutePathEntry> entries;
  for (const auto& hop : plan.hops) {
    if (std::any_of(entries.begin(), entries.end(), [&](const RoutePathEntry& e) { return e.target.node == hop.node; })) {
      continue;
    }
    const std::string id = std::to_string(hop.node);
    pb::TransportDecisionPath path;
    bool described = false;
    if (active.has_selection_explanation() && active.selection_explanation().has_route()) {
      for (const auto& p : active.selection_explanation().route().paths()) {
        if (p.route_id() == id) {
          path = p;
          described = true;
          break;
        }
      }
    }
    if (!described) {
      path.set_route_id(id);
      path.set_entry_addr(hop.addr.to_string());
      for (const auto& e : active.route_entries()) {
        if (e.route_id() != hop.node) continue;
        path.set_entry_node_id(e.entry_node_id());
        path.set_entry_pop_id(e.entry_pop_id());
        path.set_hop_count(e.hop_count());
        break;
      }
      path.set_topology_complete(false);
    }
    entries.push_back(RoutePathEntry{std::move(path), hop, std::make_shared<RouteProbeRecord>(clock), true});
  }
  return entries;
}

// Puts the primary record first: two entries with primary index 1 give {e[1], e[0]}, or only e[1]
// when the choice is a single route.
std::vector<RouteProbeRecordRef> recorded_routes(const RouteQualityContext& context, const CopyChoice& choice) {
  const auto& e = context.route_entries;
  if (e.empty()) return {};
  if (e.size() == 1) return {e[0].record};
  const std::size_t p = choice.primary_index == 1 ? 1 : 0;
  if (choice.single_route) return {e[p].record};
  return {e[p].record, e[1 - p].record};
}

std::vector<RouteProbeRecordRef> every_route(const RouteQualityContext& context) {
  std::vector<RouteProbeRecordRef> records;
  for (const auto& e : context.route_entries) records.push_back(e.record);
  return records;
}

// Pending probes are expired first so their timeouts count as outcomes. A leg is due once it has
// `kEvaluationOutcomes` outcomes since its last evaluation, and the direct leg only counts when it
// exists. If neither leg is due, only a changed individual-path list is published. Only the legs
// that were due have their counts reset, so the other leg keeps collecting outcomes.
void evaluate_and_publish_quality(state::ClientCoreState& state, const ActiveRouteProbePlan& plan, bool direct_leg,
                                  ActiveRouteProbeState& direct, ActiveRouteProbeState& overlay,
                                  RouteQualityContext& context, std::uint64_t generation, const rt::Clock& clock) {
  const Instant now = clock.now();
  direct.expire_pending_probes(now);
  overlay.expire_pending_probes(now);
  const bool overlay_due = overlay.outcomes_since_evaluation() >= kEvaluationOutcomes;
  const bool direct_due = direct_leg && direct.outcomes_since_evaluation() >= kEvaluationOutcomes;
  auto& sessions = state.sessions();
  const std::uint64_t revision = context.individual.applied_revision;
  if (!overlay_due && !direct_due) {
    if (individual_paths::individual_paths_changed(context.route_entries, context.individual)) {
      sessions.record_probed_route_quality(
          plan, generation, std::nullopt,
          individual_paths::build_individual_paths(context.route_entries, context.individual, plan, clock), revision);
    }
    return;
  }
  const std::uint64_t ms = unix_ms(clock);
  std::optional<pb::ActiveRouteQualityMetric> direct_metric;
  if (direct_leg) {
    // Destination kinds 0 and 1 get the plain metric; other kinds get a score for the target
    // process.
    direct_metric = plan.destination_kind <= 1 ? direct.plain_metric(ms)
                                               : direct.score_probe_path(ms, plan.target_process, 0.0);
  }
  auto record = build_active_route_quality(plan, std::move(direct_metric),
                                           overlay.summarize_probe_path(plan.destination_kind, plan.target_process, ms, now),
                                           false, ms);
  apply_window_uniformity(record, overlay);
  auto list = individual_paths::build_individual_paths(context.route_entries, context.individual, plan, clock);
  sessions.record_probed_route_quality(plan, generation, std::move(record), std::move(list), revision);
  if (direct_due) direct.reset_outcomes_since_evaluation();
  if (overlay_due) overlay.reset_outcomes_since_evaluation();
}

// Returns the value before the increment, so a counter at 1 hands out 1, 2 and so on. The maximum
// itself is never handed out; reaching it throws instead of wrapping.
std::uint64_t next_generation_id(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      throw ProberInvariant("active probe generation identity exhausted");
    }
    if (counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return current;
  }
}

asio::awaitable<GenerationEnd> run_active_route_quality(ActiveRouteProbePlan plan, ProberInputs inputs,
                                                        rt::watch::Receiver<std::uint64_t>& changes,
                                                        const rt::CancellationToken& cancel, std::uint32_t rate) {
  const auto executor = co_await asio::this_coro::executor;
  auto& state = *inputs.state;
  auto& sessions = state.sessions();
  const auto& clock = inputs.clock;
  const auto& counters = state.probing().probe_outcome_counters();

  sessions.note_quality_probe_start(plan.traffic_session_id, clock->now());
  const auto cadence = cadence_for_rate(rate);
  // A rate with no cadence is treated as a broken invariant and ends the task with an exception.
  if (!cadence) throw ProberInvariant("active probe timing is valid");
  ActiveProbeProfile profile{ActiveProbeProfile::Kind::FixedCadence, cadence, 0, {}, nullptr};

  // Every loop of the generation ticks on one grid, woken by one alarm hub,
  // which wakes its flows' deadlines too.
  const auto alarms = std::make_shared<AlarmHub>(executor, clock);
  auto [direct_tx, direct_rx] = rt::mpsc::channel<ActiveProbeEvent>(kProbeEventCapacity);
  rt::CancellationToken direct_token = cancel.child();
  std::unique_ptr<runtime_transport::NodeEchoTransport> direct_transport;
  {
    runtime_transport::NodeEchoOpening opening{*cadence, util::Duration::from_millis(200), rate, 0, plan.route_addr,
                                               false};
    auto opened = co_await runtime_transport::open_node_echo_transport(opening, clock);
    // A failed direct bind is not fatal: it counts one unavailable direct run and the generation
    // carries on with the overlay leg only.
    if (opened) {
      direct_transport = std::move(*opened);
      direct_transport->wake_deadlines_through(alarms);
    } else {
      counters->add_unavailable(ProbeSurface::ActiveRouteDirect, 1);
      TOLV_WARN(kTarget, "active route direct quality socket bind failed",
                {{"error", probe_runtime::display_text(opened.error())},
                 {"traffic_session_id", plan.traffic_session_id},
                 {"route_fingerprint", plan.route_fingerprint},
                 {"egress_addr", plan.route_addr.to_string()}});
    }
  }
  const bool direct_leg = direct_transport != nullptr;

  std::vector<std::uint64_t> route_ids;
  for (const auto& hop : plan.hops) route_ids.push_back(hop.node);
  // Uses the first hop's destination as the game server, so the plan must have at least one hop.
  const CopyChoice choice = copy_plan_for_routes(state, inputs.route_store.get(), plan.hops.front().destination, route_ids);
  runtime_transport::OverlayOpening opening;
  opening.cadence = *cadence;
  opening.response_timeout = util::Duration::from_millis(200);
  opening.rate_limit = rate;
  // A copy plan is used only for one or two hops, in the mitigated mode with the primary and
  // single-route choice from above.
  const bool copy_planned = plan.hops.size() <= 2;
  if (copy_planned) {
    for (const auto& hop : plan.hops) opening.targets.push_back(runtime_transport::OverlayTarget{hop.addr, hop.node, {}});
    opening.copy_mode = runtime_transport::OverlayCopyMode{runtime_transport::OverlayCopyMode::Mode::Mitigated,
                                                           choice.primary_index, choice.single_route, 0, 0};
  } else {
    // Three or more routes go without a copy plan, which takes at most two:
    // one copy per distinct route, so that copy i is route entry i.
    for (const auto& hop : plan.hops) {
      const bool seen = std::any_of(opening.targets.begin(), opening.targets.end(),
                                    [&](const runtime_transport::ProbeTarget& t) {
                                      return std::get<runtime_transport::OverlayTarget>(t).route_id == hop.node;
                                    });
      if (!seen) opening.targets.push_back(runtime_transport::OverlayTarget{hop.addr, hop.node, {}});
    }
  }
  auto overlay_opened = runtime_transport::open_overlay_probe_transport(inputs.registry, inputs.overlay_socket,
                                                                        inputs.state, std::move(opening), clock);
  // Without an overlay transport the generation cannot probe. It counts one unavailable overlay
  // run, drops the direct transport before it is used, and waits for a change so the task does not
  // retry at once.
  if (!overlay_opened) {
    counters->add_unavailable(ProbeSurface::ActiveRouteOverlay, 1);
    TOLV_WARN(kTarget, "active route overlay quality flow creation failed",
              {{"error", probe_runtime::display_text(overlay_opened.error())},
               {"traffic_session_id", plan.traffic_session_id},
               {"route_fingerprint", plan.route_fingerprint}});
    direct_transport.reset();
    co_await wait_for_change(changes, cancel);
    co_return GenerationEnd::Stopped;
  }
  std::unique_ptr<runtime_transport::OverlayTransport> overlay_transport = std::move(*overlay_opened);
  overlay_transport->wake_deadlines_through(alarms);

  auto [overlay_tx, overlay_rx] = rt::mpsc::channel<ActiveProbeEvent>(kProbeEventCapacity);
  rt::CancellationToken overlay_token = cancel.child();
  ActiveRouteProbeState direct(counters, ProbeSurface::ActiveRouteDirect, clock);
  ActiveRouteProbeState overlay(counters, ProbeSurface::ActiveRouteOverlay, clock);

  // Taken after both transports open, so a failed opening uses no generation id.
  const std::uint64_t generation =
      next_generation_id(inputs.generations ? *inputs.generations : *process_generations());
  // A refused episode returns before any loop or guard exists; the task waits for a change and for
  // the retry delay.
  if (!sessions.open_route_episode(plan, generation)) co_return GenerationEnd::Refused;

  auto context = std::make_unique<RouteQualityContext>();
  // Per-route records exist only for plans whose state is 2; in other states the list stays empty
  // and no copy observer is set.
  context->route_entries =
      plan.state == 2 ? build_route_quality_records(plan, *sessions.active_route().load(), clock)
                      : std::vector<RoutePathEntry>{};
  context->individual.applied_revision = sessions.alternative_route_probe_revision();
  // A copy-planned opening reports copies in primary order, so records follow `recorded_routes`.
  // Otherwise copy i is route entry i, so all records are taken in order.
  if (auto records = copy_planned ? recorded_routes(*context, choice) : every_route(*context); !records.empty()) {
    auto recorder = activate_route_records(std::move(records));
    overlay_transport->set_copy_observer([recorder](const probe_runtime::CopyOutcome& o) { (*recorder)(o); });
  }
  // Taken once so the loops, the batch instants and alternative-path probes all tick on the same
  // grid.
  const Instant tick_grid = clock->now();
  auto handles = handles_of(inputs);
  handles.tick_grid = tick_grid;
  handles.alarms = alarms;
  individual_paths::reconcile_alternative_path_probes(context->individual, plan, handles, cancel, false,
                                                      inputs.candidates, executor);
  auto bind = [&](ActiveRouteProbeState& s, PathKind kind) {
    s.attach_telemetry(
        ProbeTelemetry{plan.traffic_session_id, plan.target_process, inputs.state, generation, plan.destination_kind, kind});
  };
  bind(direct, PathKind::Direct);
  bind(overlay, PathKind::Overlay);
  // The lambda returns by value, so each loop gets its own copy of the leg's telemetry.
  auto reporter = [&](const ActiveRouteProbeState& s) { return *s.telemetry(); };
  profile.tick_grid = tick_grid;
  profile.alarms = alarms;
  std::optional<ProbeLegGuard> direct_guard;
  if (direct_leg) {
    // The guard marks the leg active before its loop is spawned, and it cancels the loop's token
    // when it is reset.
    direct_guard.emplace(inputs.state, plan, PathKind::Direct, direct_token.clone());
    asio::co_spawn(executor,
                   run_route_probe_loop(profile, loop_transport(std::move(direct_transport)), std::move(direct_tx),
                                        direct_token.clone(), reporter(direct), clock),
                   asio::detached);
  } else {
    // The direct receiver then reports the channel as closed. The stop drain expects this, since
    // it starts with `direct_open` false.
    ProbeEventSender closing = std::move(direct_tx);  // closes the direct channel
  }
  std::optional<ProbeLegGuard> overlay_guard(std::in_place, inputs.state, plan, PathKind::Overlay,
                                             overlay_token.clone());
  asio::co_spawn(executor,
                 run_route_probe_loop(profile, loop_transport(std::move(overlay_transport)), std::move(overlay_tx),
                                      overlay_token.clone(), reporter(overlay), clock),
                 asio::detached);

  TOLV_INFO(kTarget, "active route quality probing started",
            {{"traffic_session_id", plan.traffic_session_id},
             {"route_fingerprint", plan.route_fingerprint},
             {"egress_addr", plan.route_addr.to_string()},
             {"route_count", plan.hops.size()},
             {"probe_rate_pps", rate},
             {"loss_window", kOutcomeWindow}});
  // A record with no metrics is published at once, so readers see the new generation before the
  // first evaluation.
  sessions.record_probed_route_quality(plan, generation, build_active_route_quality(plan, std::nullopt, std::nullopt, false, unix_ms(*clock)),
                                       {}, context->individual.applied_revision);

  Instant next_tick = clock->now() + kPublicationTick;
  const auto on_grid = [&](Instant at) { return next_on_grid(at, tick_grid, cadence->to_chrono()); };
  Instant next_batch = on_grid(clock->now() + kEventBatch);
  std::optional<Instant> deadline;
  // The tick, the batch and the deadline share one alarm at the earliest of
  // them, on the loops' hub: a batch on a tick instant costs no sleep of its own.
  WakeAlarm alarm(alarms);
  rt::Select select(executor);
  const std::size_t kCancel = select.add(cancel);
  const std::size_t kChange = select.add(changes);
  const std::size_t kWake = select.add(alarm.source());
  // The loops' events wait in their channels for the next batch, deadline or tick.
  auto fold = [&](ActiveRouteProbeState& s, ActiveProbeEvent e) {
    s.fold_probe_event(e, sessions.loss_mitigation_word());
  };
  auto drain = [&](ProbeEventReceiver& rx, ActiveRouteProbeState& s) {
    while (auto e = rx.try_recv()) fold(s, std::move(*e));
  };

  for (bool running = true; running;) {
    // With no pending deadline, `next_tick` stands in for it and does not make the alarm earlier.
    alarm.arm(std::min({next_tick, next_batch, deadline.value_or(next_tick)}));
    auto wait = select.wait();
    const std::size_t branch = co_await std::move(wait);
    if (branch != kWake) {
      if (branch == kCancel) break;
      if (branch == kChange) {
        // A closed change channel with nothing unseen ends the generation without a stale record.
        if (changes.is_closed() && !changes.has_changed()) break;
        changes.mark_seen();
        const auto again = current_probe_plan(state);
        const std::uint32_t now_rate = sessions.active_route_probe_rate();
        if (now_rate == 0) throw ProberInvariant("active route probe rate is always non-zero");
        // The generation keeps running only if the plan is equal, its episode is still the latest
        // and the rate is unchanged. Otherwise it publishes stale and ends, and the task starts a
        // new generation for the new state.
        if (again && *again == plan && sessions.is_latest_route_episode_open(plan.traffic_session_id, generation) &&
            now_rate == rate) {
          individual_paths::reconcile_alternative_path_probes(context->individual, plan, handles, cancel, false,
                                                              inputs.candidates, executor);
        } else {
          publish_stale(state, *clock);
          running = false;
          continue;
        }
      }
    } else if (alarm.take(); clock->now() >= next_tick) {
      next_tick += kPublicationTick;
      while (next_tick <= clock->now()) next_tick += kPublicationTick;
      if (sessions.is_latest_route_episode_open(plan.traffic_session_id, generation)) {
        individual_paths::reconcile_alternative_path_probes(context->individual, plan, handles, cancel, true,
                                                            inputs.candidates, executor);
      }
    }
    if (const Instant now = clock->now(); now >= next_batch) {
      Instant next = next_batch + kEventBatch;
      // If more than a batch behind, the next batch is taken from now and is not one of the missed
      // ones, and then it is snapped to the grid.
      if (next <= now) next = now + kEventBatch;
      next_batch = on_grid(next);
    }
    // Every pass that is not a stop drains both channels and evaluates, whether woken by a change,
    // a tick, a batch or a deadline.
    drain(direct_rx, direct);
    drain(overlay_rx, overlay);
    evaluate_and_publish_quality(state, plan, direct_leg, direct, overlay, *context, generation, *clock);
    // The alarm's deadline is the earliest pending probe of either leg; the direct leg counts only
    // if it exists.
    deadline = overlay.earliest_deadline();
    if (direct_leg) {
      if (auto d = direct.earliest_deadline(); d && (!deadline || *d < *deadline)) deadline = d;
    }
  }

  // Stop: the loops first, then the context and the guards, then a short drain.
  direct_token.cancel();
  overlay_token.cancel();
  context.reset();
  direct_guard.reset();
  overlay_guard.reset();
  // The drain is limited to `kStopDrain` from here, even if the loops keep their channels open.
  const Instant stop_deadline = clock->now() + kStopDrain;
  rt::Select drain_select(executor, rt::Select::Order::biased);
  const std::size_t kDrainDirect = drain_select.add(direct_rx);
  const std::size_t kDrainOverlay = drain_select.add(overlay_rx);
  // The direct branch is disabled from the start when there was no direct leg, since its channel
  // was closed on purpose.
  bool direct_open = direct_leg;
  bool overlay_open = true;
  drain_select.set_enabled(kDrainDirect, direct_open);
  const std::size_t kDrainDeadline = drain_select.add(alarm.source());
  while (clock->now() < stop_deadline) {
    // Ends early once both channels are closed and neither leg has a probe pending.
    if (!direct_open && !overlay_open && direct.pending_count() == 0 && overlay.pending_count() == 0) break;
    drain_select.set_enabled(kDrainOverlay, overlay_open);
    alarm.arm(stop_deadline);
    auto wait = drain_select.wait();
    const std::size_t branch = co_await std::move(wait);
    if (branch == kDrainDeadline) {
      alarm.take();  // an early wake-up of the alarm only loops
      continue;
    }
    const bool is_direct = branch == kDrainDirect;
    auto& rx = is_direct ? direct_rx : overlay_rx;
    auto e = rx.try_recv();
    // An empty channel that is not closed just waits again; a closed one is disabled so the select
    // does not keep waking on it.
    if (e) {
      fold(is_direct ? direct : overlay, std::move(*e));
    } else if (e.error() == rt::mpsc::TryRecvError::closed) {
      (is_direct ? direct_open : overlay_open) = false;
      drain_select.set_enabled(is_direct ? kDrainDirect : kDrainOverlay, false);
    }
  }
  // Whatever arrived after the drain deadline is still folded. Then any probe still pending is
  // expired.
  drain(direct_rx, direct);
  drain(overlay_rx, overlay);
  direct.expire_pending_probes(clock->now());
  overlay.expire_pending_probes(clock->now());
  co_return GenerationEnd::Stopped;
}

// Loops until cancelled. A plan runs a generation and then reads the plan again. No plan publishes
// a stale record and waits for a change. A closed change channel also ends the task.
asio::awaitable<void> active_route_quality_task(ProberInputs inputs, rt::CancellationToken cancel) {
  auto& sessions = inputs.state->sessions();
  auto changes = sessions.alternative_route_probe_generation().subscribe();
  for (;;) {
    if (cancel.is_cancelled()) break;
    if (auto plan = current_probe_plan(*inputs.state)) {
      const std::uint32_t rate = sessions.active_route_probe_rate();
      if (rate == 0) throw ProberInvariant("active route probe rate is always non-zero");
      const Instant began = inputs.clock->now();
      const GenerationEnd end = co_await run_active_route_quality(std::move(*plan), inputs, changes, cancel, rate);
      if (end == GenerationEnd::Refused) {
        // Retried only after a change, and not sooner than 100 ms.
        if (!co_await wait_for_change(changes, cancel)) break;
        // The delay counts from the generation's start: a change 30 ms after the start waits about
        // 70 ms more before the plan is read again.
        auto r = co_await (cancel.cancelled() || inputs.clock->sleep_until(began + kRefusedRetry));
        if (r.index() == 0) break;
      }
      continue;
    }
    publish_stale(*inputs.state, *inputs.clock);
    if (!co_await wait_for_change(changes, cancel)) break;
  }
}

NamedTask spawn_active_route_quality(const asio::any_io_executor& executor, ProberInputs inputs,
                                     const rt::CancellationToken& cancel) {
  // A child token lets the returned `NamedTask` cancel this task without cancelling the caller's
  // token.
  rt::CancellationToken child = cancel.child();
  // The generation's tasks share the task's strand and hand each other on in
  // bursts each tick: as continuations, a burst's next turn stays on the pool
  // thread that ran the last one instead of waking another thread for it.
  const asio::any_io_executor chained = asio::prefer(executor, asio::execution::relationship.continuation);
  auto handle = rt::spawn(chained, "active_route_quality", active_route_quality_task(std::move(inputs), child.clone()));
  return NamedTask{"active_route_quality", std::move(child), std::move(handle)};
}

}  // namespace tolv::probe_runners::active_route_quality
