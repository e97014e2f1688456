// The user location lookup and the access network detection against the state store
// with a manual clock: the retries 30 s apart, which routes are classified, the 5 s
// limit on a classification and one code per traffic session.

#include "session_telemetry/origin_watchers.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/state_test_support.hpp"

namespace tolv::session_telemetry {
namespace {

using namespace std::chrono_literals;
using state::test::route_record;
using state::test::wait_until;
namespace pb = ::corvan::client::session_telemetry::v1;

// Answers nothing `failures` times, then a location; notes when it was asked.
class ScriptedLocation final : public UserLocationLookup {
 public:
  ScriptedLocation(std::shared_ptr<const rt::Clock> clock, int failures) : clock_(std::move(clock)), failures_(failures) {}
  boost::asio::awaitable<std::optional<state::SessionLocation>> cached_location() const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<state::SessionLocation>> lookup_user_location() override {
    std::lock_guard lock(mu_);
    asked_.push_back(clock_->now());
    if (static_cast<int>(asked_.size()) <= failures_) co_return std::nullopt;
    co_return state::SessionLocation{.country = "DE", .region = "HE", .city = "Frankfurt", .isp_name = "ISP"};
  }
  std::vector<rt::Clock::Instant> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::shared_ptr<const rt::Clock> clock_;
  int failures_;
  mutable std::mutex mu_;
  std::vector<rt::Clock::Instant> asked_;
};

class OriginWatchers : public ::testing::Test {
 protected:
  OriginWatchers() { runtime_.start(); }
  ~OriginWatchers() override {
    token_.cancel();
    if (task_) {
      EXPECT_TRUE(task_->blocking_join());
    }
  }

  rt::Runtime runtime_{2};
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(1, clock_);
  rt::CancellationToken token_;
  std::optional<rt::JoinHandle<void>> task_;
};

TEST_F(OriginWatchers, LocationIsAskedEveryThirtySecondsUntilAnAnswer) {
  auto lookup = std::make_shared<ScriptedLocation>(clock_, 3);
  task_.emplace(rt::spawn(runtime_.executor(), "user location", run_user_location_lookup(state_, lookup, token_)));
  for (std::size_t i = 1; i <= 3; ++i) {
    wait_until([&] { return lookup->asked().size() == i && clock_->sleepers() == 1; }, "the retry wait");
    clock_->advance(30s);
  }
  EXPECT_TRUE(task_->blocking_join()) << "ends after the answer";
  task_.reset();
  const auto asked = lookup->asked();
  ASSERT_EQ(asked.size(), 4u);
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i] - asked[i - 1], 30s);
  const auto origin = state_->sessions().active_route_origin_context();
  ASSERT_TRUE(origin->has_value());
  EXPECT_EQ((*origin)->city(), "Frankfurt");
}

TEST_F(OriginWatchers, LocationRetryWaitEndsOnCancellation) {
  auto lookup = std::make_shared<ScriptedLocation>(clock_, 1'000);
  task_.emplace(rt::spawn(runtime_.executor(), "user location", run_user_location_lookup(state_, lookup, token_)));
  wait_until([&] { return clock_->sleepers() == 1; }, "the retry wait");
  token_.cancel();
  EXPECT_TRUE(task_->blocking_join());
  task_.reset();
  EXPECT_EQ(lookup->asked().size(), 1u);
}

// A classification that answers `code` for every session (throws when `fail`), or waits
// for `release` first.
class ScriptedClassifier {
 public:
  ClassifyAccessNetwork function() {
    return [this](const pb::ActiveRoute& route) {
      std::shared_future<void> wait_for;
      std::optional<std::uint32_t> answer;
      bool fail = false;
      {
        std::lock_guard lock(mu_);
        sessions_.push_back(route.traffic_session_id());
        wait_for = release_;
        answer = code_;
        fail = fail_;
      }
      if (wait_for.valid()) wait_for.wait();
      if (fail) throw std::runtime_error("interface query failed");
      return answer;
    };
  }
  void answer(std::optional<std::uint32_t> code, bool fail = false, std::shared_future<void> release = {}) {
    std::lock_guard lock(mu_);
    code_ = code;
    fail_ = fail;
    release_ = std::move(release);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return sessions_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sessions_;
  std::optional<std::uint32_t> code_ = 2;
  bool fail_ = false;
  std::shared_future<void> release_;
};

class AccessNetworkDetection : public OriginWatchers {
 protected:
  void restart() {
    token_.cancel();
    if (task_) {
      EXPECT_TRUE(task_->blocking_join());
    }
    token_ = rt::CancellationToken{};
    task_.emplace(rt::spawn(runtime_.executor(), "access network",
                            run_access_network_detection(state_, token_, classifier_.function())));
  }
  void publish(const std::string& session, std::int32_t route_state = 2) {
    state_->sessions().publish_active_route_state(route_record(session, route_state), state::test::kServer);
  }
  // The store takes a new traffic session only once the previous one ended.
  void end(const std::string& session) {
    state_->sessions().finalize_traffic_session(state::test::ended_session(session, 5'000));
  }
  std::int32_t recorded() const { return state_->sessions().active_route().load()->client_reported_access_network_type(); }

  ScriptedClassifier classifier_;
};

TEST_F(AccessNetworkDetection, OnlyRunningSessionsWithoutACodeAreDue) {
  struct Case {
    const char* name;
    std::string session;
    std::int32_t route_state;
    std::int32_t code;
    bool due;
  };
  const Case cases[] = {
      {"overlay", "s1", 2, 0, true},
      {"direct, blanks around the id", " s1 ", 3, 0, true},
      {"128 characters", std::string(128, 'a'), 2, 0, true},
      {"waiting", "s1", 1, 0, false},
      {"code already set", "s1", 2, 4, false},
      {"129 characters", std::string(129, 'a'), 2, 0, false},
      {"a dot", "s.1", 2, 0, false},
      {"no id", "", 2, 0, false},
      {"listed as ended", "e1", 3, 0, false},
  };
  end("e1");
  for (const Case& c : cases) {
    auto route = route_record(c.session, c.route_state);
    route.set_client_reported_access_network_type(c.code);
    EXPECT_EQ(access_network_detection_due(*state_, route), c.due) << c.name;
  }
}

TEST_F(AccessNetworkDetection, EachSessionIsClassifiedOnce) {
  restart();
  publish("s1");
  wait_until([&] { return recorded() == 2; }, "the code of s1");
  // Published again with its code: no second classification of the same session.
  publish("s1");
  end("s1");
  publish("s2", 3);
  wait_until([&] { return classifier_.seen().size() == 2 && recorded() == 2; }, "the code of s2");
  EXPECT_EQ(classifier_.seen(), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(AccessNetworkDetection, SlowOrFailedClassificationRecordsUnknown) {
  std::promise<void> release;
  classifier_.answer(2, false, release.get_future().share());
  restart();
  publish("slow");
  wait_until([&] { return classifier_.seen().size() == 1 && clock_->sleepers() == 1; }, "the classification");
  clock_->advance(4s);
  EXPECT_EQ(recorded(), 0) << "still within its 5 s";
  clock_->advance(1s);
  wait_until([&] { return recorded() == 7; }, "unknown after the time-out");
  release.set_value();

  classifier_.answer(2, true);
  end("slow");
  publish("failing");
  wait_until([&] { return classifier_.seen().size() == 2 && recorded() == 7; }, "unknown after a failure");

  classifier_.answer(std::nullopt);  // nothing to classify: nothing recorded
  end("failing");
  publish("nothing");
  wait_until([&] { return classifier_.seen().size() == 3; }, "the third classification");
  classifier_.answer(4);
  end("nothing");
  publish("fourth");
  wait_until([&] { return recorded() == 4; }, "the fourth session's code");
  EXPECT_EQ(classifier_.seen(), (std::vector<std::string>{"slow", "failing", "nothing", "fourth"}));
}

}  // namespace
}  // namespace tolv::session_telemetry
