/*
 * Checks ChangeHook against a cancellation token and watch channels: one call per real change,
 * none for an unmodified send or after the hook is gone, and a plain thread woken through its own
 * condition variable.
 */
#include "rt/change_hook.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "rt/cancellation.hpp"
#include "rt/watch.hpp"

namespace tolv::rt {
namespace {

TEST(ChangeHook, CallsOnEveryChangeOfEverySourceUntilDestroyed) {
  std::atomic<int> calls{0};
  CancellationToken token;
  auto [tx, rx] = watch::channel<int>(0);
  // The sender sits in an optional so reset() can drop it mid-test, showing that a sender going
  // away also counts as a change.
  std::optional<watch::Sender<int>> sender(std::move(tx));
  auto hook = std::make_unique<ChangeHook>([&] { ++calls; });
  hook->add(token);
  hook->add(rx);
  EXPECT_EQ(calls, 0) << "attaching is no change";

  sender->send(1);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sender->send_if_modified([](int&) { return false; }));
  EXPECT_EQ(calls, 1) << "an unchanged watch calls nothing";
  token.cancel();
  EXPECT_EQ(calls, 2);
  sender.reset();
  EXPECT_EQ(calls, 3) << "the sender gone is a change";

  auto [tx2, rx2] = watch::channel<int>(0);
  hook->add(rx2);
  // rx2 is attached and then the hook is destroyed, so the later send finds no watcher and calls
  // stays at 3.
  hook.reset();
  tx2.send(1);
  EXPECT_EQ(calls, 3) << "nothing after the hook is gone";
}

TEST(ChangeHook, WakesAPlainThreadThatWaitsOnItsOwnCondition) {
  std::mutex mu;
  std::condition_variable cv;
  bool changed = false;
  CancellationToken token;
  ChangeHook hook([&] {
    // The flag is set under mu so the waiter cannot check it, miss it and then sleep through the
    // notify.
    std::lock_guard lock(mu);
    changed = true;
    cv.notify_one();
  });
  hook.add(token);
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return changed; });
  });
  token.cancel();
  waiter.join();
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace tolv::rt
