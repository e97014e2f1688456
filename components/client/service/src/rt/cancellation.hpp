#pragma once

// CancellationToken: a shared flag that tasks await.
//
//   CancellationToken root;                 // new, not cancelled
//   auto copy = root.clone();               // same token (so is a plain copy)
//   auto job = root.child();                // cancelled with root, not vice versa
//   co_await job.cancelled();               // completes once cancelled
//   root.cancel();                          // any thread; idempotent
//
// `cancelled()` is itself cancellable (asio cancellation slots), so it can race
// other waits with awaitable operators or be a branch of a Select.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/select_source.hpp"

namespace tolv::rt {

class CancellationToken {
 public:
  CancellationToken();

  // Another handle on the same token.
  CancellationToken clone() const { return *this; }
  // A new token cancelled when this one is (at once if it already is).
  // Cancelling the child leaves this token alone.
  CancellationToken child() const;

  // Cancels the token and every child; wakes all waiters. Any thread.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes when the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;

  // Same token?
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

  // Select support: ready once cancelled.
  friend detail::SelectSource select_source(const CancellationToken& token);

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tolv::rt
