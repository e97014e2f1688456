/*
 * Keeps the control plane's record of the live session in step with the published active route. A
 * single coroutine does this, so no handler runs while another is suspended. It sends a PUT upsert
 * when a session starts or changes in a way that counts, and on a heartbeat grid. It sends a POST
 * finalization, with a DELETE as fallback on 404, when the session ends, disappears or is
 * replaced, and once more at shutdown. Reporter holds the current snapshot, the request id of an
 * owed upsert, a finalization cut by a stop, a log-throttling flag and the per-session report
 * sequence. run alternates between sending any owed upsert and handling the next event. Each of
 * these is wrapped so that a stop abandons it, and shut_down then gets a time-limited last
 * finalization.
 */
#include "live_session_reporter/live_session_reporter.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "control_plane/api/api_request.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "desktop_auth/tokens/access_token.hpp"
#include "live_session_reporter/live_session_records.hpp"
#include "logging/log.hpp"
#include "packet_analysis/packet_analysis_recorder.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "routing/api_unauthorized.hpp"
#include "rt/unless_cancelled.hpp"
#include "state/api_session/api_session_waits.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/watch_channel.hpp"
#include "util/uuid.hpp"

namespace tolv::live_session_reporter {

namespace api = ::tolv::api::v1;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "tolv_service::live_session_reporter";

// The request ends without success; the text says why.
using Outcome = std::expected<void, std::string>;

// Any 2xx status counts as success. Every other status, redirects included, is a failure.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Both Basic with the same credential, or both Bearer of the same token subject; and
// the same base URL.
bool same_identity(const state::ApiSession& a, const state::ApiSession& b) {
  if (a.base_url != b.base_url) return false;
  // A Basic session never matches a Bearer one, and two Basic sessions must carry the same token
  // text.
  if (a.is_basic() || b.is_basic()) return a.is_basic() && b.is_basic() && a.access_token == b.access_token;
  const auto subject_a = desktop_auth::access_token_subject(a.access_token);
  const auto subject_b = desktop_auth::access_token_subject(b.access_token);
  // A token whose subject cannot be read on either side makes the identities differ.
  return subject_a && subject_b && *subject_a == *subject_b;
}

// Owns the whole reporting loop and its state. All members are touched only from run and the
// coroutines it awaits.
class Reporter {
 public:
  // clock_ is taken from state_ after it has been moved in. This works only because state_ is
  // declared before clock_.
  Reporter(std::shared_ptr<state::ClientCoreState> state, rt::CancellationToken shutdown, ReporterTimings timings)
      : state_(std::move(state)),
        shutdown_(std::move(shutdown)),
        timings_(timings),
        clock_(&state_->clock()),
        client_(tls::new_http_client()) {}

  boost::asio::awaitable<void> run() {
    auto routes = state_->sessions().active_route_generation().subscribe();
    auto finalized = state_->sessions().traffic_session_ended_generation().subscribe();
    next_tick_ = clock_->now() + timings_.heartbeat;
    snapshot_ = build_live_session_snapshot(*state_);
    // A session already live at startup owes an upsert under a fresh request id.
    if (snapshot_) pending_ = util::new_uuid_v4();

    for (;;) {
      // An owed upsert is retried on every pass with the same pending_ id until one succeeds. A
      // new id is minted only when on_route_changed or on_tick replaces it.
      if (snapshot_ && pending_) {
        // A stop ends the request in flight at once: only the finalization goes out then.
        auto upserting = rt::unless_cancelled(shutdown_, upsert(*pending_, true));
        // An empty result means the stop cut the request, and the loop goes straight to shut_down.
        const std::optional<bool> reported = co_await std::move(upserting);
        if (!reported) break;
        if (*reported) pending_.reset();
        // The heartbeat restarts after each owed attempt, succeeded or failed, so no tick follows
        // right on its heels.
        next_tick_ = clock_->now() + timings_.heartbeat;
      }
      const Event event = co_await next_event(routes, finalized);
      if (event == Event::Shutdown) break;
      auto handling = rt::unless_cancelled(shutdown_, handle(event));
      // A stop while a handler runs leaves the loop. The finalization it may have cut is then
      // resent by shut_down.
      if (!co_await std::move(handling)) break;
    }
    co_await shut_down();
  }

 private:
  enum class Event : std::uint8_t { Shutdown, RouteChanged, Finalized, Tick };

  // The first ready event in a fixed order: cancellation, route, finalization, tick.
  boost::asio::awaitable<Event> next_event(state::WatchReceiver<std::uint64_t>& routes,
                                           state::WatchReceiver<std::uint64_t>& finalized) {
    for (;;) {
      if (shutdown_.is_cancelled()) co_return Event::Shutdown;
      if (routes.has_changed()) {
        routes.mark_seen();
        co_return Event::RouteChanged;
      }
      // A closed watch channel ends reporting just as a stop does.
      if (routes.is_closed()) co_return Event::Shutdown;
      if (finalized.has_changed()) {
        finalized.mark_seen();
        co_return Event::Finalized;
      }
      if (finalized.is_closed()) co_return Event::Shutdown;
      // Ticks come only while there is a snapshot. E.g. with a 10 s heartbeat, next_tick_ at 100
      // and now at 125, next_tick_ steps 110, 120, 130: one tick is reported and the next falls at
      // 130.
      if (snapshot_ && clock_->now() >= next_tick_) {
        // Ticks missed while busy count as one; the next keeps to the grid.
        const auto now = clock_->now();
        while (next_tick_ <= now) next_tick_ += timings_.heartbeat;
        co_return Event::Tick;
      }
      if (snapshot_) {
        // Waking on any source loops back, so the checks above decide the event in their fixed
        // order.
        co_await (shutdown_.cancelled() || routes.changed() || finalized.changed() || clock_->sleep_until(next_tick_));
      } else {
        co_await (shutdown_.cancelled() || routes.changed() || finalized.changed());
      }
    }
  }

  boost::asio::awaitable<void> handle(Event event) {
    switch (event) {
      case Event::RouteChanged:
        co_await on_route_changed();
        break;
      case Event::Finalized:
        co_await on_finalized();
        break;
      case Event::Tick:
        co_await on_tick();
        break;
      case Event::Shutdown:
        break;
    }
  }

  // A fresh snapshot with no previous one, or with a different traffic session id, starts a
  // session. A missing or replacing snapshot finalizes the old one first.
  boost::asio::awaitable<void> on_route_changed() {
    std::optional<UpsertLiveSessionRequest> fresh = build_live_session_snapshot(*state_);
    const bool starts_session =
        fresh && (!snapshot_ || snapshot_->traffic_session_id() != fresh->traffic_session_id());
    const bool changed = fresh && live_session_changed(snapshot_ ? &*snapshot_ : nullptr, *fresh);
    if (snapshot_ && (!fresh || starts_session)) {
      // A named value: GCC 12 destroys a temporary argument of a coroutine twice.
      FinalizeLiveSessionRequest ended = finalize_live_session_request(
          *snapshot_, final_packet_accounting(*state_, snapshot_->traffic_session_id(), report_sequence_));
      co_await finalize(std::move(ended), true);
    }
    if (starts_session) report_sequence_ = 0;
    snapshot_ = std::move(fresh);
    // A snapshot change that counts mints a new id for an owed upsert. A change that does not
    // count keeps any owed id, and that upsert sends the newest snapshot_ anyway.
    if (!snapshot_) {
      pending_.reset();
    } else if (changed) {
      pending_ = util::new_uuid_v4();
    }
  }

  boost::asio::awaitable<void> on_finalized() {
    const auto record = state_->sessions().last_ended_traffic_session();
    // An ended session that is not the one being reported is ignored.
    if (!snapshot_ || !record || snapshot_->traffic_session_id() != record->traffic_session_id()) co_return;
    std::optional<PacketAccountingReport> accounting;
    if (record->has_packet_accounting()) {
      // The sequence advances by one and saturates at the maximum, just as in
      // final_packet_accounting.
      report_sequence_ = report_sequence_ == std::numeric_limits<std::uint64_t>::max() ? report_sequence_
                                                                                       : report_sequence_ + 1;
      accounting = packet_accounting_report(record->packet_accounting(), report_sequence_);
    }
    FinalizeLiveSessionRequest ended = finalize_live_session_request(*snapshot_, std::move(accounting));
    co_await finalize(std::move(ended), true);
    // Nothing is live until a route change brings a snapshot, and that change resets the sequence
    // because it starts a session.
    snapshot_.reset();
    pending_.reset();
    report_failing_ = false;
  }

  boost::asio::awaitable<void> on_tick() {
    // An owed upsert is sent by the next loop pass, so a heartbeat would duplicate it.
    if (pending_) co_return;  // the next pass sends the owed report
    const bool reported = co_await upsert(util::new_uuid_v4(), false);
    // A failed heartbeat becomes an owed upsert under a new id. run sends that one with the
    // binding flag set.
    if (!reported) pending_ = util::new_uuid_v4();
  }

  // A finalization the stop cut is sent once more as it was, its report sequence included;
  // otherwise the live session, if any, is finalized now.
  boost::asio::awaitable<void> shut_down() {
    // std::exchange clears the stored cut finalization, so it cannot be sent a second time.
    std::optional<FinalizeLiveSessionRequest> body = std::exchange(cut_finalization_, std::nullopt);
    if (!body) {
      if (!snapshot_) co_return;
      body = finalize_live_session_request(
          *snapshot_, final_packet_accounting(*state_, snapshot_->traffic_session_id(), report_sequence_));
    }
    // The finalization races a timer of shutdown_limit, and shutdown waits no longer than that.
    co_await (finalize(std::move(*body), false) || clock_->sleep_until(clock_->now() + timings_.shutdown_limit));
  }

  // Waits up to session_wait for an API session that stays valid for kApiSessionValidityMargin. An
  // empty reference means none came.
  boost::asio::awaitable<state::ApiSessionRef> session() {
    co_return co_await state::next_api_session(state_->api(), timings_.session_wait, state::kApiSessionValidityMargin,
                                               std::nullopt);
  }

  tls::HttpRequest request(tls::HttpMethod method, std::string url, const state::ApiSession& session,
                           std::string request_id) {
    tls::HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    control_plane::apply_api_client_headers(r, session,
                                            control_plane::client_instance_id_text(state_->client_instance_id()));
    // The caller's request id goes into the client request id header. Retries of an owed upsert
    // therefore carry the same id.
    r.headers.push_back({std::string(control_plane::kClientRequestIdHeader), std::move(request_id), false});
    r.timeout = timings_.request_timeout;
    return r;
  }

  boost::asio::awaitable<bool> upsert(std::string request_id, bool binding) {
    const Outcome outcome = co_await try_upsert(std::move(request_id), binding);
    // snapshot_ is set on every path that reaches here, and nothing else runs during the await to
    // clear it.
    const std::string& id = snapshot_->traffic_session_id();
    if (outcome) {
      // Only transitions are logged: the first failure warns and the first success after failures
      // says so.
      if (report_failing_) TOLV_INFO(kTarget, "live session reporting recovered", {{"traffic_session_id", id}});
      report_failing_ = false;
      co_return true;
    }
    if (!report_failing_) {
      TOLV_WARN(kTarget, "live session report failed", {{"traffic_session_id", id}, {"error", outcome.error()}});
    }
    report_failing_ = true;
    co_return false;
  }

  boost::asio::awaitable<Outcome> try_upsert(std::string request_id, bool binding) {
    const state::ApiSessionRef used = co_await session();
    if (!used) co_return std::unexpected(std::string(kSessionUnavailable));
    // The copy is sent, so snapshot_ itself never carries the binding flag or accounting. The
    // policy is looked up again at send time, so a capture that has changed is reported as it is
    // now.
    UpsertLiveSessionRequest body = *snapshot_;
    body.set_update_terminal_packet_accounting_binding(binding);
    body.set_supports_session_heartbeat(true);
    body.clear_packet_accounting();
    if (auto policy = live_session_packet_analysis(*state_, body.traffic_session_id())) {
      *body.mutable_packet_analysis() = std::move(*policy);
    } else {
      body.clear_packet_analysis();
    }
    tls::HttpRequest put = request(tls::HttpMethod::Put, live_session_url(used->base_url), *used, std::move(request_id));
    put.headers.push_back({"Content-Type", "application/json", false});
    if (auto written = proto_json::serialize_upsert_live_session_request(body, put.body); !written) {
      co_return std::unexpected("encode live session: " + written.error().display());
    }
    auto sent = co_await routing::handle_api_unauthorized(*client_, std::move(put), *state_, used);
    if (!sent) co_return std::unexpected(sent.error().display());
    if (!is_success(sent->status)) co_return std::unexpected(api_returned(sent->status));
    // An answer that cannot be read or decoded counts as one without packet analysis.
    std::optional<api::UpsertLiveSessionResponse> answer;
    // An answer that cannot be read or decoded still confirms the capture, with no answer passed.
    if (auto text = sent->take_body()) {
      if (auto decoded = proto_json::decode_upsert_live_session_response(*text)) answer = std::move(*decoded);
    }
    confirm_packet_analysis_capture(*state_, *used, body.traffic_session_id(),
                                    answer && answer->has_packet_analysis() ? &answer->packet_analysis() : nullptr);
    co_return Outcome();
  }

  // Held as cut until it ends by itself: a stop that ends it, on a wait or a request,
  // leaves it for shut_down.
  boost::asio::awaitable<void> finalize(FinalizeLiveSessionRequest body, bool logging) {
    // The body is stored before the request, so a stop during it leaves the body for shut_down.
    cut_finalization_ = std::move(body);
    const Outcome outcome = co_await try_finalize(*cut_finalization_);
    // A failure once the stop has come keeps the body stored.
    if (!outcome && shutdown_.is_cancelled()) co_return;
    if (!outcome && logging) {
      TOLV_DEBUG(kTarget, "live session delete failed",
                 {{"traffic_session_id", cut_finalization_->traffic_session_id()}, {"error", outcome.error()}});
    }
    // Outside a stop a failed finalization is dropped after the optional log, so it is sent only
    // once.
    cut_finalization_.reset();
  }

  boost::asio::awaitable<Outcome> try_finalize(const FinalizeLiveSessionRequest& body) {
    const state::ApiSessionRef first = co_await session();
    if (!first) co_return std::unexpected(std::string(kSessionUnavailable));
    tls::HttpRequest post =
        request(tls::HttpMethod::Post, live_session_url(first->base_url) + ":finalize", *first, util::new_uuid_v4());
    post.headers.push_back({"Content-Type", "application/json", false});
    if (auto written = proto_json::serialize_live_session_update(body, post.body); !written) {
      co_return std::unexpected("encode live session: " + written.error().display());
    }
    auto sent = co_await routing::handle_api_unauthorized(*client_, std::move(post), *state_, first);
    if (!sent) co_return std::unexpected(sent.error().display());
    if (is_success(sent->status)) co_return Outcome();
    // Only a 404 leads to the fallback delete. Every other failing status ends here.
    if (sent->status != 404) co_return std::unexpected(api_returned(sent->status));

    // The control plane does not know the live session: delete it, as the same user.
    state::ApiSessionRef second = co_await session();
    if (!second) second = state_->api().current_api_session();
    if (!second) co_return std::unexpected(std::string(kSessionUnavailable));
    if (!same_identity(*first, *second)) co_return std::unexpected(std::string(kAuthChangedDuringFinalization));
    tls::HttpRequest del =
        request(tls::HttpMethod::Delete, live_session_url(second->base_url), *second, util::new_uuid_v4());
    auto deleted = co_await routing::handle_api_unauthorized(*client_, std::move(del), *state_, second);
    if (!deleted) co_return std::unexpected(deleted.error().display());
    // A 404 on delete counts as success: the control plane has no such live session either way.
    if (is_success(deleted->status) || deleted->status == 404) co_return Outcome();
    co_return std::unexpected(api_returned(deleted->status));
  }

  std::shared_ptr<state::ClientCoreState> state_;
  rt::CancellationToken shutdown_;
  ReporterTimings timings_;
  const state::StateClock* clock_;
  std::shared_ptr<const tls::HttpClient> client_;
  // The time of the next heartbeat, kept on a grid of heartbeat steps.
  state::MonotonicInstant next_tick_;
  std::optional<UpsertLiveSessionRequest> snapshot_;
  // The request id of an owed binding upsert. It is empty when nothing is owed.
  std::optional<std::string> pending_;
  // A finalization whose request has not finished by itself, kept so that shut_down can resend it.
  std::optional<FinalizeLiveSessionRequest> cut_finalization_;
  // True after a failed upsert until one succeeds. It throttles the warning and the recovery log.
  bool report_failing_ = false;
  // The last accounting report number given for the current session, reset to 0 when a new session
  // starts.
  std::uint64_t report_sequence_ = 0;
};

}  // namespace

std::string live_session_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(kLiveSessionPath);
}

std::string api_returned(std::uint16_t status) { return "api returned " + control_plane::status_text(status); }

// Nothing is recorded without a packet-analysis identity for the session. Without an answer,
// revision 0 and no enabled value are passed.
void confirm_packet_analysis_capture(state::ClientCoreState& state, const state::ApiSession& session,
                                     std::string_view traffic_session_id, const api::PacketAnalysisSession* answer) {
  const std::optional<state::PacketAnalysisOwner> owner = state::packet_analysis_identity(session);
  if (!owner) return;
  auto recorder = state.sessions().packet_analysis().lock();
  if (recorder.poisoned()) TOLV_WARN(kTarget, "packet analysis lock poisoned on capture confirmation");
  packet_analysis::confirm_session_capture(
      *recorder, owner, traffic_session_id, answer != nullptr ? answer->policy_revision() : 0,
      answer != nullptr ? std::optional<bool>(answer->enabled()) : std::nullopt);
}

rt::JoinHandle<void> spawn_live_session_reporter(const boost::asio::any_io_executor& ex,
                                                 std::shared_ptr<state::ClientCoreState> state,
                                                 rt::CancellationToken shutdown, ReporterTimings timings) {
  // The reporter runs as a named task on the given executor, and the handle lets a caller await
  // its end.
  return rt::spawn(ex, "live session reporter", run_live_session_reporter(std::move(state), std::move(shutdown), timings));
}

boost::asio::awaitable<void> run_live_session_reporter(std::shared_ptr<state::ClientCoreState> state,
                                                       rt::CancellationToken shutdown, ReporterTimings timings) {
  // The Reporter lives in this coroutine's frame for as long as run lasts.
  Reporter reporter(std::move(state), std::move(shutdown), timings);
  co_await reporter.run();
}

}  // namespace tolv::live_session_reporter
