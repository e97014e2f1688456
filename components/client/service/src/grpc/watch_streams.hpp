#pragma once
// The response streams of the Watch methods.
//
// `watch_item_stream(source, builder, shutdown)` turns a source of change notifications
// into an item stream: every poll first looks at the shutdown token (once it has fired
// the stream only ends, even with a change pending), then asks the source; each value
// the source yields is handed to the builder, which reads whatever it needs at that
// moment and returns the reply message. Nothing queues: a source that changed several
// times between two polls yields once, so a slow reader only ever sees the newest state.
//
//   auto stream = watch_item_stream(
//       subscribe(state->lifecycle_generation()),
//       [state](std::uint64_t) { return lifecycle_item(*state); },
//       parts().shutdown);
//
// A builder may also return a std::vector of messages: the stream then hands them out
// one per poll, in order, and asks the source again only when they are used up (an
// empty list yields nothing).
//
// A source is any type with
//   using Value = ...;
//   SourcePoll<Value> poll();                 // never waits
//   bool may_yield() const;                   // poll() may give more than StreamPending
//   void add_wakeups(rt::Select&) const;      // branches that fire when may_yield() may
//                                             // turn true; the source stays in place
// `ChannelSubscription` is the source over one watch channel.

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "grpc/client_control.hpp"
#include "rt/cancellation.hpp"
#include "rt/select.hpp"
#include "rt/watch.hpp"

namespace tolv::grpc {

// One poll of a source: nothing yet, a value, or the source has ended for good.
template <class V>
using SourcePoll = std::variant<StreamPending, V, StreamEnd>;

template <class S>
concept WatchSource = requires(S& source, const S& const_source, rt::Select& select) {
  typename S::Value;
  { source.poll() } -> std::same_as<SourcePoll<typename S::Value>>;
  { const_source.may_yield() } -> std::convertible_to<bool>;
  const_source.add_wakeups(select);
};

// A subscription to one watch channel. The first poll yields the channel's current value
// at once; later polls yield only once the version moved, the value read then. Ends when
// the sending side is gone and nothing unseen is left.
template <class V>
class ChannelSubscription {
 public:
  using Value = V;

  explicit ChannelSubscription(rt::WatchReceiver<V> receiver) : receiver_(std::move(receiver)) {}
  // Watched by address once a wait has started.
  ChannelSubscription(ChannelSubscription&&) noexcept = default;
  ChannelSubscription& operator=(ChannelSubscription&&) noexcept = default;

  SourcePoll<V> poll() {
    // Closed is read before the version: publications made before the close still count.
    const bool closed = receiver_.is_closed();
    if (std::exchange(first_, false) || receiver_.has_changed()) return receiver_.borrow_and_update();
    if (closed) return StreamEnd{};
    return StreamPending{};
  }

  bool may_yield() const { return first_ || receiver_.has_changed() || receiver_.is_closed(); }

  void add_wakeups(rt::Select& select) const { select.add(receiver_); }

 private:
  rt::WatchReceiver<V> receiver_;
  bool first_ = true;
};

template <class V>
ChannelSubscription<V> subscribe(const rt::WatchSender<V>& channel) {
  return ChannelSubscription<V>(channel.subscribe());
}

namespace watch_detail {

template <class R>
struct ItemsOf {
  using Item = R;
  static constexpr bool kList = false;
};

template <class T, class A>
struct ItemsOf<std::vector<T, A>> {
  using Item = T;
  static constexpr bool kList = true;
};

template <class Source, class Builder>
using BuilderResult = std::remove_cvref_t<std::invoke_result_t<Builder&, typename Source::Value&&>>;

template <class Source, class Builder>
using ItemOf = typename ItemsOf<BuilderResult<Source, Builder>>::Item;

template <WatchSource Source, class Builder>
class WatchItemStream final : public ItemStream<ItemOf<Source, Builder>> {
  using Result = BuilderResult<Source, Builder>;
  using Item = ItemOf<Source, Builder>;
  static constexpr bool kList = ItemsOf<Result>::kList;

 public:
  WatchItemStream(Source source, Builder builder, rt::CancellationToken shutdown)
      : shutdown_(std::move(shutdown)), source_(std::move(source)), builder_(std::move(builder)) {}

  StreamPoll<Item> poll_next() override {
    if (!shutdown_) return StreamEnd{};
    if (shutdown_->is_cancelled()) {
      finish();
      return StreamEnd{};
    }
    for (;;) {
      if constexpr (kList) {
        if (next_ < batch_.size()) return std::move(batch_[next_++]);
      }
      SourcePoll<typename Source::Value> next = source_.poll();
      if (std::holds_alternative<StreamPending>(next)) return StreamPending{};
      if (std::holds_alternative<StreamEnd>(next)) {
        finish();
        return StreamEnd{};
      }
      Result built = std::invoke(builder_, std::move(std::get<1>(next)));
      if constexpr (kList) {
        batch_ = std::move(built);
        next_ = 0;
      } else {
        return built;
      }
    }
  }

  boost::asio::awaitable<void> ready() override {
    if (!shutdown_ || shutdown_->is_cancelled() || source_.may_yield()) co_return;
    if constexpr (kList) {
      if (next_ < batch_.size()) co_return;
    }
    if (!select_) {
      // Built on the first wait, on the polling task's executor; the branches stay
      // registered until the stream finishes, so later waits allocate nothing.
      select_ = std::make_unique<rt::Select>(co_await boost::asio::this_coro::executor,
                                             rt::Select::Order::biased);
      select_->add(*shutdown_);
      source_.add_wakeups(*select_);
    }
    co_await select_->wait();
  }

 private:
  // Finished: the shutdown wait goes with its token clone, and every later poll ends
  // without asking the source. The source itself stays until the stream is dropped.
  void finish() {
    select_.reset();
    shutdown_.reset();
    if constexpr (kList) {
      batch_.clear();
      next_ = 0;
    }
  }

  std::optional<rt::CancellationToken> shutdown_;
  Source source_;
  Builder builder_;
  std::vector<Item> batch_;  // list builders only
  std::size_t next_ = 0;
  // Last: detached from the token and the source before they go.
  std::unique_ptr<rt::Select> select_;
};

}  // namespace watch_detail

template <WatchSource Source, class Builder>
  requires std::invocable<Builder&, typename Source::Value&&>
std::unique_ptr<ItemStream<watch_detail::ItemOf<Source, Builder>>> watch_item_stream(
    Source source, Builder builder, rt::CancellationToken shutdown) {
  return std::make_unique<watch_detail::WatchItemStream<Source, Builder>>(
      std::move(source), std::move(builder), std::move(shutdown));
}

// WatchCoreLifetime: `alive` true at once, `alive` false once the token has fired, then
// the end. Not ended by the token itself, so the last item always goes out.
std::unique_ptr<ItemStream<pb::WatchCoreLifetimeResponse>> core_lifetime_stream(rt::CancellationToken shutdown);

}  // namespace tolv::grpc
