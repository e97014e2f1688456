#include "tls/body_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tolv::tls {

bool BodyBudget::take(const void* body, std::size_t n, Wake wake) {
  std::lock_guard lock(mutex_);
  // The largest takes nothing from the others' share, so it may pass those who wait.
  if (fits(body, n) && (waiting_.empty() || is_largest(body))) {
    charge(body, n);
    return true;
  }
  waiting_.push_back({body, n, std::move(wake)});
  return false;
}

void BodyBudget::leave(const void* body) {
  std::vector<Wake> woken;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = holders_.find(body); it != holders_.end()) {
      total_ -= it->second;
      holders_.erase(it);
    }
    std::erase_if(waiting_, [&](const Waiting& w) { return w.body == body; });
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!fits(it->body, it->bytes)) {
        ++it;
        continue;
      }
      charge(it->body, it->bytes);
      woken.push_back(std::move(it->wake));
      it = waiting_.erase(it);
    }
  }
  for (Wake& wake : woken) wake();
}

BodyBudget::Held BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return {.bytes = total_, .bodies = holders_.size(), .waiting = waiting_.size()};
}

std::size_t BodyBudget::holding(const void* body) const {
  const auto it = holders_.find(body);
  return it == holders_.end() ? 0 : it->second;
}

bool BodyBudget::fits(const void* body, std::size_t n) const {
  std::size_t largest = holding(body) + n;
  for (const auto& [other, bytes] : holders_) largest = std::max(largest, bytes);
  return total_ + n - largest <= shared_;
}

bool BodyBudget::is_largest(const void* body) const {
  const std::size_t mine = holding(body);
  return std::all_of(holders_.begin(), holders_.end(), [&](const auto& holder) { return holder.second <= mine; });
}

void BodyBudget::charge(const void* body, std::size_t n) {
  holders_[body] += n;
  total_ += n;
}

}  // namespace tolv::tls
