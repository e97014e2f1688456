#include "tls/body_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tolv::tls {

// What the waiting bodies met so far in the queue hold back: later bodies of their origins,
// and, while they wait for room in the shared part, large bodies of other origins.
class BodyBudget::Ahead {
 public:
  void add(std::string_view origin, bool waits_for_room) {
    origins_.push_back(origin);
    if (waits_for_room) waiting_for_room_.push_back(origin);
  }
  [[nodiscard]] bool holds_back(std::string_view origin, bool small) const {
    auto same = [&](std::string_view o) { return o == origin; };
    return std::any_of(origins_.begin(), origins_.end(), same) ||
           (!small && !std::all_of(waiting_for_room_.begin(), waiting_for_room_.end(), same));
  }

 private:
  std::vector<std::string_view> origins_;
  std::vector<std::string_view> waiting_for_room_;
};

bool BodyBudget::take(const void* body, std::string_view origin, std::size_t n, Wake wake) {
  std::vector<Wake> woken;
  {
    std::lock_guard lock(mutex_);
    if (n == 0) return true;
    const auto holder = holders_.find(body);
    const std::string_view own = holder != holders_.end() ? std::string_view(holder->second.origin) : origin;
    Ahead ahead;
    if (!is_largest(body)) {
      for (const Waiting& w : waiting_) ahead.add(w.origin, fits(w.body, w.origin, w.bytes) == Fit::SharedFull);
    }
    Fit fit = Fit::Yes;
    if (!may_go(body, own, n, ahead, fit)) {
      waiting_.push_back({body, std::string(own), n, std::move(wake)});
      return false;
    }
    charge(body, own, n);
    // Passing the largest leaves room in the origin's half that its waiting bodies may use.
    wake_ready(woken);
  }
  for (Wake& w : woken) w();
  return true;
}

void BodyBudget::leave(const void* body) {
  std::vector<Wake> woken;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = holders_.find(body); it != holders_.end()) {
      total_ -= it->second.bytes;
      holders_.erase(it);
    }
    std::erase_if(waiting_, [&](const Waiting& w) { return w.body == body; });
    wake_ready(woken);
  }
  for (Wake& wake : woken) wake();
}

bool BodyBudget::may_go(const void* body, std::string_view origin, std::size_t n, const Ahead& ahead,
                        Fit& fit) const {
  // The largest takes nothing from the others' share, so it may pass those who wait; so
  // may one that climbs to it or passes it, which gives back the room it took soonest.
  if (is_largest(body)) return true;
  fit = fits(body, origin, n);
  if (fit == Fit::OriginFull || fit == Fit::SharedFull) return false;
  return fit == Fit::Climbs || !ahead.holds_back(origin, is_small(body, n));
}

void BodyBudget::wake_ready(std::vector<Wake>& woken) {
  // One granted may let an earlier one of its origin on (it passed the largest), so the
  // queue is walked again until nobody goes on.
  for (bool again = true; again;) {
    again = false;
    Ahead ahead;
    for (Waiting& w : waiting_) {
      Fit fit = Fit::Yes;
      if (!may_go(w.body, w.origin, w.bytes, ahead, fit)) {
        ahead.add(w.origin, fit == Fit::SharedFull);
        continue;
      }
      charge(w.body, w.origin, w.bytes);
      woken.push_back(std::move(w.wake));
      w.body = nullptr;
      again = true;
    }
    std::erase_if(waiting_, [](const Waiting& w) { return w.body == nullptr; });
  }
}

BodyBudget::Held BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return {.bytes = total_, .bodies = holders_.size(), .waiting = waiting_.size()};
}

std::size_t BodyBudget::holding(const void* body) const {
  const auto it = holders_.find(body);
  return it == holders_.end() ? 0 : it->second.bytes;
}

bool BodyBudget::is_largest(const void* body) const {
  const std::size_t mine = holding(body);
  return std::all_of(holders_.begin(), holders_.end(), [&](const auto& holder) { return holder.second.bytes <= mine; });
}

bool BodyBudget::is_small(const void* body, std::size_t n) const { return holding(body) + n <= limits_.small; }

BodyBudget::Fit BodyBudget::fits(const void* body, std::string_view origin, std::size_t n) const {
  const std::size_t mine = holding(body) + n;
  std::size_t largest = mine;
  std::size_t origins_largest = mine;
  std::size_t origins_bytes = mine;
  for (const auto& [other, holder] : holders_) {
    if (other == body) continue;
    largest = std::max(largest, holder.bytes);
    if (holder.origin == origin) {
      origins_bytes += holder.bytes;
      origins_largest = std::max(origins_largest, holder.bytes);
    }
  }
  const std::size_t half = limits_.shared / 2;
  // A tie for the largest counts in the asking origin's favour: the share still bounds all.
  const std::size_t origins_beside = origins_bytes - (origins_largest == largest ? largest : 0);
  if (origins_beside > half) {
    // Bodies that fill their origin's half below a slow largest of another would wait for
    // it to end: while the largest is no larger than a half, the origin's own largest may
    // pass the half to overtake it, when all the others would then fit in the share.
    const bool climbs = mine == origins_largest && origins_beside - mine <= half && largest <= half &&
                        total_ + n - mine <= limits_.shared;
    return climbs ? Fit::Climbs : Fit::OriginFull;
  }
  const std::size_t room = limits_.shared + (mine <= limits_.small ? limits_.reserve : 0);
  if (total_ + n - largest > room) return Fit::SharedFull;
  return mine == largest ? Fit::Climbs : Fit::Yes;
}

void BodyBudget::charge(const void* body, std::string_view origin, std::size_t n) {
  auto it = holders_.find(body);
  if (it == holders_.end()) it = holders_.emplace(body, Holder{.origin = std::string(origin)}).first;
  it->second.bytes += n;
  total_ += n;
}

}  // namespace tolv::tls
