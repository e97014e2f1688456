#pragma once
// The bytes that answer bodies under way hold, every client's together, and when a body may
// take more.
//
//   tls::BodyBudget budget(8 << 20);
//   if (!budget.take(body, n, wake)) pause();  // `wake` runs once the n bytes are the body's
//   ...
//   budget.leave(body);                          // ended: all it held goes back
//
// A body is charged what it has received, never more, and gives it all back when it ends.
// All bodies but the largest share `shared` bytes; the largest may grow alone, up to its own
// limit. So the bodies hold at most the largest limit and `shared` together, and the largest
// can always go on: bodies that all wait for bytes never wait for good. A slow body holds
// only what it got, and holds another back only when the bodies beside the largest fill
// `shared` together. Waiting bodies get bytes in the order they asked; the largest never
// waits. Safe from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tolv::tls {

class BodyBudget {
 public:
  using Wake = std::function<void()>;

  explicit BodyBudget(std::size_t shared) : shared_(shared) {}

  // Charges `n` more bytes to `body` and says so; otherwise `body` waits and `wake` runs,
  // on the thread that gives bytes back, once they are charged to it. One wait at a time.
  [[nodiscard]] bool take(const void* body, std::size_t n, Wake wake);

  // `body` ended (delivered, refused, failed or dropped): what it held goes back, and its
  // wait, if any, ends unanswered.
  void leave(const void* body);

  struct Held {
    std::size_t bytes = 0;
    std::size_t bodies = 0;   // holding any
    std::size_t waiting = 0;  // paused until bytes come back
  };
  [[nodiscard]] Held held() const;

 private:
  struct Waiting {
    const void* body;
    std::size_t bytes;
    Wake wake;
  };

  [[nodiscard]] std::size_t holding(const void* body) const;
  // Whether all bodies but the largest still fit in `shared_` once `body` has `n` more.
  [[nodiscard]] bool fits(const void* body, std::size_t n) const;
  [[nodiscard]] bool is_largest(const void* body) const;
  void charge(const void* body, std::size_t n);

  const std::size_t shared_;
  mutable std::mutex mutex_;
  std::unordered_map<const void*, std::size_t> holders_;
  std::size_t total_ = 0;
  std::deque<Waiting> waiting_;
};

}  // namespace tolv::tls
