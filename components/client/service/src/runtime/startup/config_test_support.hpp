#pragma once
// What the start-up phase and watch tests share: configuration channels played from
// a script, a sleep that records its delays and ends the run after a set number of
// them, and relay catalogue documents.

#include <chrono>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/broadcast.hpp"
#include "runtime/startup/config_watches.hpp"

namespace tolv::runtime::testing {

namespace cp = control_plane;

// One subscription: refused with a text, lagging at once, or items and then its end.
template <class T>
struct ScriptedSubscription {
  std::optional<std::string> refused{};
  std::vector<T> items{};
  bool lagged = false;  // the first outcome is a lag; the channel stays open
};

template <class T>
struct ScriptedChannel {
  std::deque<std::expected<T, std::string>> reads;  // current-value reads, in order
  std::deque<ScriptedSubscription<T>> subscriptions;
  int read_count = 0;
  int subscribe_count = 0;

  std::expected<T, std::string> next_read(std::mutex& m) {
    std::lock_guard lock(m);
    ++read_count;
    if (reads.empty()) return std::unexpected(std::string("no scripted read"));
    auto r = std::move(reads.front());
    reads.pop_front();
    return r;
  }

  std::expected<cp::ConfigStream<T>, std::string> next_subscription(std::mutex& m, std::string_view lag_prefix) {
    ScriptedSubscription<T> s;
    {
      std::lock_guard lock(m);
      ++subscribe_count;
      if (subscriptions.empty()) return std::unexpected(std::string("no scripted subscription"));
      s = std::move(subscriptions.front());
      subscriptions.pop_front();
    }
    if (s.refused) return std::unexpected(*s.refused);
    const std::size_t capacity = s.items.empty() ? 1 : s.items.size();
    auto [tx, rx] = rt::broadcast::channel<T>(capacity);
    for (auto& item : s.items) tx.send(item);
    if (s.lagged) {
      // Overfilled: the receiver's first outcome is the lag.
      for (std::size_t i = 0; i <= capacity; ++i) tx.send(T{});
      lagged_senders.push_back(std::move(tx));  // kept open through the pause
    }
    return cp::ConfigStream<T>(std::move(rx), lag_prefix);
  }

  std::vector<rt::broadcast::Sender<T>> lagged_senders;
};

class ScriptedEvents final : public ConfigEventSource {
 public:
  ScriptedChannel<cp::BypassCidrs> bypass;
  ScriptedChannel<cp::RelayCatalogDocument> relays;
  ScriptedChannel<cp::ChaosConfigUpdate> chaos;
  std::uint64_t chaos_client = 0;

  boost::asio::awaitable<std::expected<cp::BypassCidrs, std::string>> current_bypass_cidrs() override {
    co_return bypass.next_read(mutex_);
  }
  boost::asio::awaitable<std::expected<cp::ConfigStream<cp::BypassCidrs>, std::string>> subscribe_bypass_cidrs()
      override {
    co_return bypass.next_subscription(mutex_, cp::kBypassLagPrefix);
  }
  boost::asio::awaitable<std::expected<cp::RelayCatalogDocument, std::string>> current_sdr_relay_catalog() override {
    co_return relays.next_read(mutex_);
  }
  boost::asio::awaitable<std::expected<cp::ConfigStream<cp::RelayCatalogDocument>, std::string>>
  subscribe_sdr_relay_catalog() override {
    co_return relays.next_subscription(mutex_, cp::kRelayLagPrefix);
  }
  boost::asio::awaitable<std::expected<cp::ChaosConfigUpdate, std::string>> current_chaos_config(
      std::uint64_t id) override {
    chaos_client = id;
    co_return chaos.next_read(mutex_);
  }
  boost::asio::awaitable<std::expected<cp::ConfigStream<cp::ChaosConfigUpdate>, std::string>> subscribe_chaos_config(
      std::uint64_t id) override {
    chaos_client = id;
    co_return chaos.next_subscription(mutex_, cp::kChaosLagPrefix);
  }

 private:
  std::mutex mutex_;
};

// Records every delay; the `cancel_after`-th sleep cancels the run instead.
struct RecordingSleep {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> delays =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  int cancel_after = 1;

  RuntimeSleep fn() const {
    auto recorded = delays;
    const int limit = cancel_after;
    return [recorded, limit](std::chrono::milliseconds delay,
                             const rt::CancellationToken& token) -> boost::asio::awaitable<bool> {
      recorded->push_back(delay);
      if (static_cast<int>(recorded->size()) >= limit) token.cancel();
      co_return token.is_cancelled();
    };
  }
};

inline std::string relay_document(const std::vector<std::string>& ipv4s, const std::string& version = "v7") {
  std::string relays;
  for (const auto& ip : ipv4s) {
    if (!relays.empty()) relays += ",";
    relays += R"({"pop":"fra","ipv4":")" + ip + R"(","cidr":"x","port_range":{"from":1,"to":2}})";
  }
  return R"({"source":"steam","version":")" + version + R"(","fetched_at":"t","relays":[)" + relays + "]}";
}

}  // namespace tolv::runtime::testing
