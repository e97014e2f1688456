/*
 * Provides the core lifetime stream. It yields alive=true once, then waits on the shutdown token,
 * yields a single alive=false item and ends. poll_next advances a three-step position. ready lets
 * the caller wait on the token, but only while the stream is in the waiting step.
 */
#include "grpc/watch_streams.hpp"

#include "corvan_client_control_v1.pb.h"

namespace tolv::grpc {

namespace {

class CoreLifetimeStream final : public ItemStream<pb::WatchCoreLifetimeResponse> {
 public:
  explicit CoreLifetimeStream(rt::CancellationToken shutdown) : shutdown_(std::move(shutdown)) {}

  StreamPoll<pb::WatchCoreLifetimeResponse> poll_next() override {
    pb::WatchCoreLifetimeResponse item;
    switch (position_) {
      case Position::kFirstDue:
        // Alive whatever the token says: a client connecting during shutdown still
        // sees the orderly goodbye that follows.
        position_ = Position::kWaiting;
        item.set_alive(true);
        return item;
      case Position::kWaiting:
        // Returns pending until cancellation; ready awaits the same token, so the caller polls
        // again once it fires.
        if (!shutdown_->is_cancelled()) return StreamPending{};
        // The token is dropped once the goodbye is due, so a finished stream holds no reference to
        // it.
        shutdown_.reset();
        position_ = Position::kFinished;
        return item;  // alive false
      case Position::kFinished:
        break;
    }
    return StreamEnd{};
  }

  boost::asio::awaitable<void> ready() override {
    // In the other positions poll_next answers at once, so there is nothing to wait for.
    if (position_ != Position::kWaiting) co_return;
    co_await shutdown_->cancelled();
  }

 private:
  enum class Position { kFirstDue, kWaiting, kFinished };

  std::optional<rt::CancellationToken> shutdown_;
  Position position_ = Position::kFirstDue;
};

}  // namespace

std::unique_ptr<ItemStream<pb::WatchCoreLifetimeResponse>> core_lifetime_stream(rt::CancellationToken shutdown) {
  return std::make_unique<CoreLifetimeStream>(std::move(shutdown));
}

}  // namespace tolv::grpc
