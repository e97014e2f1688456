#pragma once
// The telemetry database as the session telemetry tests see it: a relay in front of the
// real thread (or standing in for it) that notes every request and answers it, hands it
// on, drops its reply or fails it, as the test says; it can also hold requests back.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "rt/watch.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"

namespace tolv::session_telemetry::test {

namespace db = session_telemetry_db;

// The position of a request kind in the request variant.
template <class Kind, std::size_t I = 0>
constexpr std::size_t kind_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, db::TelemetryDbRequest>, db::WithReply<Kind>>) {
    return I;
  } else {
    return kind_index<Kind, I + 1>();
  }
}

// One request as the relay saw it.
struct SeenRequest {
  std::size_t kind = 0;
  rt::Clock::Instant at{};
  std::string user_id{};
  std::string event_id{};
  std::size_t samples = 0;
  std::int32_t flush_reason = -1;
  std::optional<std::string> keep_event_id{};
  // Ended sessions: the started, ended and extra event ids (the last empty without
  // one) and the started event's match id.
  std::vector<std::string> event_ids{};
  std::optional<std::string> match_id{};
  // Client events: the stored event's time in ms and the session start sent with it.
  std::uint64_t occurred_at_ms = 0;
  std::optional<std::int64_t> session_started_at_ms{};
};

class TelemetryDbRelay {
 public:
  enum class Answer { kPass, kDropReply, kFail };

  // Without `behind` the relay answers requests without a value itself.
  TelemetryDbRelay(rt::Runtime& runtime, std::shared_ptr<const rt::Clock> clock,
                   std::optional<db::SessionTelemetryDb> behind = std::nullopt)
      : shared_(std::make_shared<Shared>(std::move(clock))) {
    auto channel = db::telemetry_db_channel();
    db_.emplace(std::move(channel.first));
    auto held = rt::watch::channel(false);
    shared_->held.emplace(std::move(held.first));
    rt::spawn(runtime.executor(), "telemetry db relay",
              relay(std::move(channel.second), std::move(held.second), shared_, std::move(behind)));
  }

  [[nodiscard]] const db::SessionTelemetryDb& db() const { return *db_; }

  // How requests of `kind` (all kinds: none) are answered from now on.
  void answer(Answer answer, std::optional<std::size_t> kind = std::nullopt, std::string error = "disk I/O error") {
    std::lock_guard lock(shared_->mu);
    shared_->answer = answer;
    shared_->answer_kind = kind;
    shared_->error = std::move(error);
  }
  // Held requests are noted at once and answered when released.
  void hold(bool held) { shared_->held->send(held); }

  [[nodiscard]] std::vector<SeenRequest> seen() const {
    std::lock_guard lock(shared_->mu);
    return shared_->seen;
  }
  [[nodiscard]] std::vector<SeenRequest> seen(std::size_t kind) const {
    std::vector<SeenRequest> out;
    for (auto& request : seen()) {
      if (request.kind == kind) out.push_back(std::move(request));
    }
    return out;
  }
  // Every request seen so far has had its answer (or its dropped reply).
  [[nodiscard]] bool all_answered() const {
    std::lock_guard lock(shared_->mu);
    return shared_->answered == shared_->seen.size();
  }
  [[nodiscard]] std::vector<db::FlushBatch> flushes() const {
    std::lock_guard lock(shared_->mu);
    return shared_->flushes;
  }

 private:
  struct Shared {
    explicit Shared(std::shared_ptr<const rt::Clock> c) : clock(std::move(c)) {}
    std::shared_ptr<const rt::Clock> clock;
    mutable std::mutex mu;
    Answer answer = Answer::kPass;
    std::optional<std::size_t> answer_kind;
    std::string error;
    std::vector<SeenRequest> seen;
    std::vector<db::FlushBatch> flushes;
    std::size_t answered = 0;
    std::optional<rt::watch::Sender<bool>> held;
  };

  static SeenRequest note(const db::TelemetryDbRequest& request, rt::Clock::Instant at) {
    SeenRequest seen{.kind = request.index(), .at = at};
    std::visit(
        [&seen](const auto& r) {
          using Kind = std::decay_t<decltype(r.request)>;
          if constexpr (std::is_same_v<Kind, db::FlushBatch>) {
            seen.user_id = r.request.user_id;
            seen.event_id = r.request.event_id;
            seen.samples = r.request.samples.size();
            seen.flush_reason = r.request.flush_reason;
          } else if constexpr (std::is_same_v<Kind, db::NetworkSamples>) {
            seen.user_id = r.request.user_id;
            seen.event_id = r.request.event_id;
            seen.samples = r.request.samples.size();
          } else if constexpr (std::is_same_v<Kind, db::StartedSession>) {
            seen.user_id = r.request.user_id;
            seen.event_id = r.request.traffic_session_id;
          } else if constexpr (std::is_same_v<Kind, db::SessionEvent>) {
            seen.user_id = r.request.user_id;
            seen.event_id = r.request.event->event_id();
            seen.occurred_at_ms = static_cast<std::uint64_t>(r.request.event->occurred_at().seconds()) * 1000 +
                                  static_cast<std::uint64_t>(r.request.event->occurred_at().nanos()) / 1'000'000;
            seen.session_started_at_ms = r.request.session_started_at_ms;
          } else if constexpr (std::is_same_v<Kind, db::SessionSamples>) {
            seen.user_id = r.request.user_id;
            seen.event_id = r.request.traffic_session_id;
          } else if constexpr (std::is_same_v<Kind, db::EndedSession>) {
            seen.user_id = r.request.user_id;
            seen.event_id = r.request.snapshot->traffic_session_id();
            const auto& session = r.request.started_event->session_started().session();
            if (session.has_pendra_match_id()) seen.match_id = session.pendra_match_id();
            for (const auto* event : {&r.request.started_event, &r.request.ended_event, &r.request.extra_event}) {
              seen.event_ids.push_back(*event ? (*event)->event_id() : std::string());
            }
          } else if constexpr (std::is_same_v<Kind, db::Prune>) {
            seen.keep_event_id = r.request.keep_event_id;
          }
        },
        request);
    return seen;
  }

  static boost::asio::awaitable<void> relay(rt::mpsc::Receiver<db::TelemetryDbRequest> requests,
                                            rt::watch::Receiver<bool> held, std::shared_ptr<Shared> shared,
                                            std::optional<db::SessionTelemetryDb> behind) {
    while (auto request = co_await requests.async_recv()) {
      Answer answer;
      std::string error;
      {
        std::lock_guard lock(shared->mu);
        shared->seen.push_back(note(*request, shared->clock->now()));
        if (auto* flush = std::get_if<db::WithReply<db::FlushBatch>>(&*request)) {
          shared->flushes.push_back(flush->request);
        }
        const bool applies = !shared->answer_kind || *shared->answer_kind == request->index();
        answer = applies ? shared->answer : Answer::kPass;
        error = shared->error;
      }
      while (held.borrow_and_update()) {
        if (!co_await held.changed()) break;
      }
      if (answer == Answer::kFail) {
        db::fail_telemetry_db_request(std::move(*request),
                                      db::TelemetryDbError(db::TelemetryDbErrorKind::kOther, std::move(error)));
      } else if (answer == Answer::kPass && behind) {
        (void)co_await db::send_telemetry_db_request(*behind, std::move(*request));
      } else if (answer == Answer::kPass) {
        std::visit(
            [](auto& r) {
              using Value = typename std::decay_t<decltype(r.request)>::Value;
              if constexpr (std::is_void_v<Value>) {
                (void)r.reply.send(db::TelemetryDbResult<void>{});
              } else {
                (void)r.reply.send(db::TelemetryDbResult<Value>{Value{}});
              }
            },
            *request);
      } else {
        request.reset();  // the reply is dropped
      }
      std::lock_guard lock(shared->mu);
      ++shared->answered;
    }
  }

  std::shared_ptr<Shared> shared_;
  std::optional<db::SessionTelemetryDb> db_;
};

}  // namespace tolv::session_telemetry::test
