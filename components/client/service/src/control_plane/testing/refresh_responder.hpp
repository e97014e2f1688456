#pragma once
// Tests only: serves the state's API-session refresh requests as the desktop sign-in
// would. Each request runs the next installer the test queued (it usually calls
// set_api_session with a new token); with none queued the request goes unanswered.
// Subscribed from construction, so waits see a subscriber at once.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"
#include "state/client_core_state.hpp"
#include "state/watch_channel.hpp"

namespace tolv::control_plane::testing {

class RefreshResponder {
 public:
  using Installer = std::function<void(state::ClientCoreState&)>;

  RefreshResponder(std::shared_ptr<state::ClientCoreState> state, const boost::asio::any_io_executor& ex)
      : state_(std::move(state)) {
    task_ = rt::spawn(ex, "refresh responder", serve(state_->api().api_session_refresh_requests().subscribe()));
  }
  ~RefreshResponder() {
    stop_.cancel();
    (void)task_.blocking_join();
  }

  void queue(Installer install) {
    std::lock_guard lock(mutex_);
    installers_.push_back(std::move(install));
  }
  std::size_t requests_seen() const { return seen_.load(); }

 private:
  boost::asio::awaitable<void> serve(state::WatchReceiver<std::uint64_t> requests) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      auto woke = co_await (stop_.cancelled() || requests.changed());
      if (woke.index() == 0 || !std::get<1>(woke)) co_return;
      requests.mark_seen();
      ++seen_;
      Installer install;
      {
        std::lock_guard lock(mutex_);
        if (!installers_.empty()) {
          install = std::move(installers_.front());
          installers_.pop_front();
        }
      }
      if (install) install(*state_);
    }
  }

  std::shared_ptr<state::ClientCoreState> state_;
  rt::CancellationToken stop_;
  std::mutex mutex_;
  std::deque<Installer> installers_;
  std::atomic<std::size_t> seen_{0};
  rt::JoinHandle<void> task_;
};

}  // namespace tolv::control_plane::testing
