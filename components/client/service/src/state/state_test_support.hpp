#pragma once

// Helpers of the state store's tests: a run-time with a manual clock, and
// bounded waits for work running on it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "desktop_auth/test_tokens.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/sessions/runtime_spawner.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state::test {

// Safety net only: a condition that takes this long means a lost wake-up.
inline constexpr auto kHang = std::chrono::seconds(60);

inline void wait_until(const std::function<bool()>& condition, std::string_view what) {
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "gave up waiting for: %.*s\n", static_cast<int>(what.size()), what.data());
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

template <class T>
T finish(rt::JoinHandle<T>& handle) {
  wait_until([&] { return handle.is_finished(); }, handle.name());
  auto result = handle.blocking_join();
  if (!result) {
    ADD_FAILURE() << result.error().failure_message() << ": " << result.error().reason;
    return T{};
  }
  return std::move(*result);
}

// The task's result, for results without a default value; a task that failed
// fails the test by an exception.
template <class T>
T take(rt::JoinHandle<T>& handle) {
  wait_until([&] { return handle.is_finished(); }, handle.name());
  auto result = handle.blocking_join();
  if (!result) throw std::runtime_error(result.error().failure_message() + ": " + result.error().reason);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// An access token whose claims carry `subject` (the signature is not checked).
inline std::string token_with_subject(std::string_view subject, std::string_view salt = "") {
  return desktop_auth::token_with_claims("{\"sub\":\"" + std::string(subject) + "\",\"jti\":\"" + std::string(salt) +
                                         "\"}");
}

// A store on a manual clock with a run-time of four threads attached.
class ClockedStateFixture : public ::testing::Test {
 protected:
  ClockedStateFixture() {
    runtime.start();
    state->sessions().attach_runtime(runtime_spawner(runtime.executor()));
  }

  template <class T>
  rt::JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return rt::spawn(runtime.executor(), "test task", std::move(task));
  }
  std::uint64_t unix_now() const { return unix_seconds(*clock); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ClientCoreState> state = new_client_core_state(1, clock);
  // Last, so that it stops (and drops suspended tasks) before the store goes.
  rt::Runtime runtime{4};
};

}  // namespace tolv::state::test

#include "corvan_client_session_telemetry_v1.pb.h"

namespace tolv::state::test {

// A lateness recorder whose summary reports `samples` game samples.
class FakeLatenessRecorder final : public LatenessRecorder {
 public:
  FakeLatenessRecorder(std::string id, util::SocketAddress server, std::uint64_t samples)
      : id_(std::move(id)), server_(server), samples_(samples) {}
  const std::string& traffic_session_id() const override { return id_; }
  const util::SocketAddress& game_server() const override { return server_; }
  void close() override { closed_ = true; }
  bool is_closed() const override { return closed_; }
  void record_probe_copy_lateness(std::chrono::nanoseconds lateness) override {
    probe_lateness.push_back(lateness);
  }
  void record_data_plane_copy_lateness(std::chrono::nanoseconds) override {}
  void record_send_failure() override {}
  void record_schedule_refusal() override {}
  DelayedForwardSendLateness summary() override {
    DelayedForwardSendLateness summary;
    summary.mutable_game()->set_sample_count(samples_);
    return summary;
  }

 private:
  std::string id_;
  util::SocketAddress server_;
  std::uint64_t samples_;
  std::atomic<bool> closed_{false};

 public:
  std::vector<std::chrono::nanoseconds> probe_lateness;
};

// Counts the recorders it makes; each reports `samples` game samples.
struct LatenessFactoryProbe {
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  std::uint64_t samples = 7;
  LatenessRecorderFactory factory() const {
    return [made = made, samples = samples](const std::string& id, const util::SocketAddress& server) {
      made->fetch_add(1);
      return std::make_shared<FakeLatenessRecorder>(id, server, samples);
    };
  }
};

inline constexpr util::SocketAddress kServer = util::SocketAddress::v4(ipv4_bits(10, 0, 0, 1), 27015);

inline ActiveRoute route_record(std::string traffic_session_id, std::int32_t state,
                                std::string server = "10.0.0.1:27015") {
  ActiveRoute route;
  route.set_state(state);
  route.set_traffic_session_id(std::move(traffic_session_id));
  route.set_game_server_addr(std::move(server));
  route.set_destination_kind(3);
  route.set_target_process("cs2.exe");
  return route;
}

inline TrafficSessionSnapshot ended_session(std::string traffic_session_id, std::uint64_t ended_at_ms,
                                            std::int32_t transport = 1, std::int32_t end_reason = 1) {
  TrafficSessionSnapshot snapshot;
  snapshot.set_traffic_session_id(traffic_session_id);
  snapshot.set_transport(static_cast<::corvan::client::session_telemetry::v1::TrafficSessionTransport>(transport));
  snapshot.set_end_reason(static_cast<::corvan::client::session_telemetry::v1::TrafficSessionEndReason>(end_reason));
  snapshot.set_started_at_ms(1000);
  snapshot.set_ended_at_ms(ended_at_ms);
  *snapshot.mutable_route() = route_record(std::move(traffic_session_id), kActiveRouteOverlay);
  return snapshot;
}

}  // namespace tolv::state::test
