#pragma once

// ChangeHook: calls a function whenever one of its sources may have changed,
// for a plain thread that waits by its own means (a condition variable, a
// message loop) instead of on the run-time.
//
//   rt::ChangeHook hook([&loop] { loop.wake(); });
//   hook.add(token);         // CancellationToken: cancelled
//   hook.add(lifecycle_rx);  // watch::Receiver: a new version, or its sender gone
//
// The function runs on the thread that made the change, with that source's
// lock held: it must be short, must not block or throw and must not touch the
// source.
// It may also run for a change already seen. The hook keeps each source's
// shared state alive, not the source: keep a watch receiver as long as its
// changes matter (some senders count changes only while receivers exist).
// Once the hook is destroyed the function is never called again.

#include <functional>
#include <memory>
#include <vector>

#include "rt/detail/select_source.hpp"

namespace tolv::rt {

class ChangeHook {
 public:
  explicit ChangeHook(std::function<void()> on_change);
  ~ChangeHook();
  ChangeHook(const ChangeHook&) = delete;
  ChangeHook& operator=(const ChangeHook&) = delete;

  template <class Source>
  void add(const Source& source) {
    attach(select_source(source));
  }

 private:
  struct Node;
  void attach(detail::SelectSource source);

  std::function<void()> on_change_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace tolv::rt
