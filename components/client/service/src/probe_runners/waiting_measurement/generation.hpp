#pragma once
// One waiting target's generations: the status its loop publishes, and the
// count of its running arm tasks that a stop waits on.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "probe_runners/manual_measurement/route_plan.hpp"
#include "probe_runners/waiting_measurement/window_report.hpp"
#include "rt/watch.hpp"
#include "state/routes.hpp"

namespace tolv::probe_runners {

// The latest state of one waiting target as its loop sends it; the coordinator
// fills in the explanation, the selected transport and the revision stamp.
struct WaitingTargetStatus {
  std::optional<WaitingWindowReport> direct;
  std::optional<WaitingWindowReport> overlay;
  std::optional<state::DecisionRecord> selection_explanation;
  std::string destination_pop_id;
  std::string route_fingerprint;
  std::vector<RouteSummary> route_entries;
  std::array<std::string, 5> plan_texts;
  std::string detail;
  std::string spare_text;
  std::optional<std::uint32_t> overlay_value;  // 10 while the overlay arm runs
  std::uint64_t revision = 0;
  std::uint64_t route_generation = 0;
  std::uint64_t updated_at_ms = 0;
  std::uint32_t selected_transport = 0;
  bool unsettled = true;
  std::uint8_t settle_state = 2;  // 1 settled, 2 not
};

// How many arm tasks of one target still run. The stream tasks add and remove
// themselves; whoever stops the target waits until none is left.
class WaitingArmTracker {
 public:
  WaitingArmTracker() : drained_(rt::watch::channel<std::uint64_t>(0).first) {}

  void arm_started() { running_.fetch_add(1, std::memory_order_acq_rel); }
  // Wakes the waiters when the last one ends.
  void arm_ended() {
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      drained_.send_modify([](std::uint64_t& v) { ++v; });
    }
  }
  std::size_t running() const { return running_.load(std::memory_order_acquire); }

  // Ends once no arm task runs. Registers for the wake-up before each read of
  // the count, so an end between the read and the wait is not missed.
  boost::asio::awaitable<void> drained() const {
    for (;;) {
      rt::watch::Receiver<std::uint64_t> woken = drained_.subscribe();
      if (running() == 0) co_return;
      co_await woken.changed();
    }
  }

 private:
  std::atomic<std::size_t> running_{0};
  rt::watch::Sender<std::uint64_t> drained_;
};

}  // namespace tolv::probe_runners
