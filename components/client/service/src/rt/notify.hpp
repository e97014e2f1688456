#pragma once

// Notify: wakes tasks without carrying data.
//
//   rt::Notify n;
//   n.notify_one();        // wakes the oldest waiter; with none, stores one permit
//   n.notify_waiters();    // wakes every current waiter; stores nothing
//   co_await n.notified(); // takes the permit, or waits
//
// Any thread may notify. A notified() that is cancelled consumes nothing.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tolv::rt {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  boost::asio::awaitable<void> notified();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolv::rt
