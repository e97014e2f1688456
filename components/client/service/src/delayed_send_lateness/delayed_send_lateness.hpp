#pragma once

// How late delayed sends actually leave, per traffic session: the data plane
// (class 0, delayed loss-mitigation copies) and the overlay probe transport
// (class 1, delayed probe copies) push samples from their own threads through
// a lock-free queue; a summary folds the queue into one HDR histogram per
// class (1 us .. 60 s, 3 digits) under the fold lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/measurement/hdr_histogram.hpp"
#include "rt/mpmc_ring.hpp"
#include "state/sessions/active_route.hpp"
#include "util/socket_address.hpp"

namespace tolv::delayed_send_lateness {

inline constexpr std::size_t kLatenessQueueCapacity = 16384;
inline constexpr std::uint64_t kLatenessHighestUs = 60'000'000;

enum class LatenessClass : std::uint8_t {
  DataPlaneCopy = 0,  // delayed loss-mitigation copies
  ProbeCopy = 1,      // delayed overlay probe copies
};

struct ClassLatenessReport {
  // In milliseconds; absent without samples or once a sample was lost.
  std::optional<double> p50_ms;
  std::optional<double> p95_ms;
  std::optional<double> p99_ms;
  std::uint64_t sample_count = 0;
  friend bool operator==(const ClassLatenessReport&, const ClassLatenessReport&) = default;
};

struct SendLatenessReport {
  std::uint64_t send_failures = 0;
  std::uint64_t scheduling_refusals = 0;
  ClassLatenessReport data_plane;
  ClassLatenessReport probe;
  friend bool operator==(const SendLatenessReport&, const SendLatenessReport&) = default;
};

class DelayedSendLatenessRecorder final : public state::LatenessRecorder {
 public:
  DelayedSendLatenessRecorder(std::string traffic_session_id, util::SocketAddress game_server);

  // Lateness = actual send minus the planned time. Kept up to exactly 60 s;
  // a later one, or one that finds the queue full, marks the class
  // incomplete. Ignored once closed. Lock-free, allocation-free.
  void record_send_lateness(LatenessClass cls, std::chrono::nanoseconds lateness);
  // A due delayed copy whose send failed; ignored once closed.
  void record_send_failure() override;
  // A copy the outbound scheduler had no room for; ignored once closed.
  void record_schedule_refusal() override;
  // Folds what is queued (at most one queue's worth) and reports.
  SendLatenessReport lateness_summary();

  // state::LatenessRecorder
  const std::string& traffic_session_id() const override { return traffic_session_id_; }
  const util::SocketAddress& game_server() const override { return game_server_; }
  void close() override { closed_.store(true, std::memory_order_release); }
  bool is_closed() const override { return closed_.load(std::memory_order_acquire); }
  void record_probe_copy_lateness(std::chrono::nanoseconds lateness) override {
    record_send_lateness(LatenessClass::ProbeCopy, lateness);
  }
  void record_data_plane_copy_lateness(std::chrono::nanoseconds lateness) override {
    record_send_lateness(LatenessClass::DataPlaneCopy, lateness);
  }
  state::DelayedForwardSendLateness summary() override;
  void summary_into(state::DelayedForwardSendLateness& out) override;

 private:
  struct Sample {
    std::uint8_t cls = 0;
    std::uint64_t micros = 0;
  };

  std::string traffic_session_id_;
  util::SocketAddress game_server_;
  rt::MpmcRing<Sample> samples_{kLatenessQueueCapacity};
  std::atomic<std::uint64_t> send_failures_{0};
  std::atomic<std::uint64_t> scheduling_refusals_{0};
  std::array<std::atomic<bool>, 2> incomplete_{};
  std::atomic<bool> closed_{false};
  std::mutex fold_lock_;
  std::array<measurement::HdrHistogram, 2> histograms_;
};

std::shared_ptr<DelayedSendLatenessRecorder> new_lateness_recorder(std::string traffic_session_id,
                                                                   util::SocketAddress game_server);

// What ClientCoreState::set_lateness_recorder_factory installs.
state::LatenessRecorderFactory lateness_recorder_factory();

}  // namespace tolv::delayed_send_lateness
