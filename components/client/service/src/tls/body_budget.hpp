#pragma once
// The bytes that answer bodies under way hold, every client's together, and when a body may
// take more.
//
//   tls::BodyBudget budget({.shared = 8 << 20, .reserve = 2 << 20, .small = 1 << 20});
//   if (!budget.take(body, "https://api.example:443", n, wake)) pause();  // `wake` runs once
//   ...                                                                   // the n bytes are its
//   budget.leave(body);  // ended: all it held goes back
//
// A body is charged what it has received, never more, and gives it all back when it ends.
// The largest body may grow alone, up to its own limit, and always goes on. The bodies
// beside it share `shared` bytes, and those of one origin (scheme, host and port) hold at
// most half of that, so a slow or hostile server holds back only its own answers. A small
// body (holding at most `small`) may also use `reserve` once the shared part is full. So the
// bodies hold at most the largest limit, `shared` and `reserve` together, and bodies that
// all wait for bytes never wait for good. While the largest is no larger than a half, an
// origin's own largest body may pass its half to overtake it: otherwise the bodies of an
// origin filling its half below a slow largest would wait for that one to end.
//
// The largest, and a body climbing to it or passing it, may pass those who wait. Otherwise a
// waiting body is passed by no later body of its origin, and one that waits for room in the
// shared part (not for its origin's half) holds back later bodies of other origins too,
// small ones excepted, so that large bodies are not starved. Safe from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolv::tls {

class BodyBudget {
 public:
  using Wake = std::function<void()>;

  struct Limits {
    std::size_t shared = 0;   // for the bodies beside the largest; one origin's at most half
    std::size_t reserve = 0;  // beyond `shared`, for small bodies only
    std::size_t small = 0;    // a body holding at most this much is small
  };

  explicit BodyBudget(Limits limits) : limits_(limits) {}

  // Charges `n` more bytes to `body`, an answer from `origin`, and says so; otherwise `body`
  // waits and `wake` runs, on the thread that gives bytes back, once they are charged to it.
  // One wait at a time; a body's origin is the one it first came with.
  [[nodiscard]] bool take(const void* body, std::string_view origin, std::size_t n, Wake wake);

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
  struct Holder {
    std::string origin;
    std::size_t bytes = 0;
  };
  struct Waiting {
    const void* body;
    std::string origin;
    std::size_t bytes;
    Wake wake;
  };
  // Climbs: fits, and climbs past its origin's half to the largest or becomes the largest.
  enum class Fit { Yes, Climbs, OriginFull, SharedFull };
  class Ahead;

  [[nodiscard]] std::size_t holding(const void* body) const;
  [[nodiscard]] bool is_largest(const void* body) const;
  // Whether the bodies beside the largest stay within the limits once `body` has `n` more.
  // Only `origin`'s half is checked: another origin over its half (the largest changed)
  // holds back only its own bodies.
  [[nodiscard]] Fit fits(const void* body, std::string_view origin, std::size_t n) const;
  [[nodiscard]] bool is_small(const void* body, std::size_t n) const;
  // Whether `body` may take `n` now, behind the waiting bodies `ahead` of it; `fit` says
  // why not.
  [[nodiscard]] bool may_go(const void* body, std::string_view origin, std::size_t n, const Ahead& ahead,
                            Fit& fit) const;
  // Charges the waiting bodies that may go on, in order, and gathers their wakes.
  void wake_ready(std::vector<Wake>& woken);
  void charge(const void* body, std::string_view origin, std::size_t n);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<const void*, Holder> holders_;
  std::size_t total_ = 0;
  std::deque<Waiting> waiting_;
};

}  // namespace tolv::tls
