#pragma once

// Select: one wait over several sources, built once and reused every turn.
//
//   rt::Select sel(co_await boost::asio::this_coro::executor);  // Order::random
//   const auto kCancel = sel.add(token);       // CancellationToken
//   const auto kPacket = sel.add(packets_rx);  // mpsc::Receiver
//   const auto kPolicy = sel.add(policy_rx);   // watch::Receiver
//   const auto kEvents = sel.add(events_rx);   // broadcast::Receiver
//   const auto kTick = sel.add_deadline();
//   sel.set_deadline(kTick, now + 1s);
//   for (;;) {
//     const std::size_t i = co_await sel.wait();
//     if (i == kCancel) break;
//     if (i == kPacket) { auto p = packets_rx.try_recv(); ... }
//     if (i == kTick) { sel.set_deadline(kTick, next_tick); ... }
//     ...
//   }
//
// wait() returns the index of a ready branch and takes nothing from it: the
// caller then uses the source's non-blocking call (try_recv, borrow_and_update,
// mark_seen, ...). Nothing can be lost to the race. A branch is ready when:
// a token is cancelled; an mpsc or broadcast receiver has an item, a lag or its
// end to report; a watch receiver has an unseen version or its sender is gone;
// a deadline has passed (the deadline is then cleared; set the next one).
//
// Order::random starts each scan at a random branch so none is favoured;
// Order::biased always tries branches in the order they were added.
// Disabled branches (set_enabled) are skipped until enabled again.
//
// Sources register a watcher once, when added; a turn allocates nothing.
// Sources must outlive the Select and stay in place (watch and broadcast
// receivers are watched by address). A Select belongs to one task.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/detail/select_source.hpp"

namespace tolv::rt {

class Select {
 public:
  enum class Order { random, biased };
  using Clock = std::chrono::steady_clock;
  struct Core;  // implementation

  explicit Select(const boost::asio::any_io_executor& ex, Order order = Order::random);
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Adds a source branch (CancellationToken, mpsc/watch/broadcast Receiver)
  // and returns its index.
  template <class Source>
  std::size_t add(const Source& source) {
    return add_source(select_source(source));
  }

  // Adds a deadline branch, initially without a deadline.
  std::size_t add_deadline();
  void set_deadline(std::size_t branch, Clock::time_point at);
  void clear_deadline(std::size_t branch);

  void set_enabled(std::size_t branch, bool enabled);
  // For deadlines that move later a few times a second, not every turn: the
  // timer then follows them instead of waking at an instant no longer wanted.
  void follow_later_deadlines();
  std::size_t size() const noexcept;

  // Index of a ready branch. Cancellable. Throws std::logic_error when no branch is
  // enabled (no else branch exists, so nothing could ever end the wait).
  boost::asio::awaitable<std::size_t> wait();
  // The same scan without waiting: nothing when no enabled branch is ready.
  std::optional<std::size_t> poll();

 private:
  std::size_t add_source(detail::SelectSource source);

  std::shared_ptr<Core> core_;
};

}  // namespace tolv::rt
