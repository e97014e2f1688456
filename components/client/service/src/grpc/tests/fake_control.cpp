/*
 * A control service for tests: the unary operations return fixed replies, status errors or a
 * throw, and the watch operations return ItemStream objects whose poll_next yields items, pending
 * or end, with ready() awaited while pending. All of them share shutdown_, a cancellation token
 * that ends every stream and every waiting start call; shutdown cancels it after a delay, and the
 * destructor cancels it at once. Every operation except get_session_info counts itself in calls_.
 * Together with the live-stream, waiting and items-built counters, this count is reported back
 * through get_session_info, so tests can observe the server from outside.
 */
#include "grpc/tests/fake_control.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvan_client_control_v1.pb.h"

namespace tolv::grpc::testing {

namespace asio = boost::asio;

namespace {

using Counter = std::shared_ptr<std::atomic<std::int64_t>>;

// Counts itself among the live streams while it exists.
template <class T>
class CountedStream : public ItemStream<T> {
 public:
  // The count rises in the constructor and falls in the destructor. Copying is deleted because a
  // copy would decrement without ever having incremented.
  explicit CountedStream(Counter live) : live_(std::move(live)) { ++*live_; }
  ~CountedStream() override { --*live_; }
  CountedStream(const CountedStream&) = delete;
  CountedStream& operator=(const CountedStream&) = delete;

 private:
  Counter live_;
};

class CoreLifetimeStream final : public CountedStream<pb::WatchCoreLifetimeResponse> {
 public:
  CoreLifetimeStream(Counter live, rt::CancellationToken token)
      : CountedStream(std::move(live)), token_(std::move(token)) {}

  // Step 0 yields alive=true. Step 1 stays pending until cancellation and then yields an item with
  // alive left unset. Step 2 ends the stream.
  StreamPoll<pb::WatchCoreLifetimeResponse> poll_next() override {
    pb::WatchCoreLifetimeResponse item;
    if (step_ == 0) {
      step_ = 1;
      item.set_alive(true);
      return item;
    }
    if (step_ == 1) {
      if (!token_.is_cancelled()) return StreamPending{};
      step_ = 2;
      return item;
    }
    return StreamEnd{};
  }

  // Cancellation is the only event that changes what poll_next returns after the first item.
  asio::awaitable<void> ready() override { co_await token_.cancelled(); }

 private:
  rt::CancellationToken token_;
  int step_ = 0;
};

// The newest churn value each time it is polled.
class ChurnStream final : public CountedStream<pb::WatchKvCountsResponse> {
 public:
  ChurnStream(Counter live, std::shared_ptr<std::atomic<std::uint64_t>> built,
              rt::watch::Receiver<std::uint32_t> rx, rt::CancellationToken token)
      : CountedStream(std::move(live)),
        built_(std::move(built)),
        rx_(std::move(rx)),
        token_(std::move(token)) {}

  StreamPoll<pb::WatchKvCountsResponse> poll_next() override {
    // Cancellation is checked first, so the stream ends even if an unread value is waiting.
    if (token_.is_cancelled()) return StreamEnd{};
    // The first poll always yields the current value, even if it is unchanged. borrow_and_update
    // then marks it seen, so has_changed stays false until the next send, and each item built is
    // counted.
    if (first_ || rx_.has_changed()) {
      first_ = false;
      pb::WatchKvCountsResponse item;
      item.set_chaos_entry_count(rx_.borrow_and_update());
      ++*built_;
      return item;
    }
    // The closed check comes after has_changed, so the last value sent before closing is still
    // delivered.
    if (rx_.is_closed()) return StreamEnd{};
    return StreamPending{};
  }

  asio::awaitable<void> ready() override {
    using namespace asio::experimental::awaitable_operators;
    co_await (token_.cancelled() || rx_.changed());
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> built_;
  rt::watch::Receiver<std::uint32_t> rx_;
  rt::CancellationToken token_;
  bool first_ = true;
};

// A fixed list of elements, then (without a closing element) nothing until the token.
template <class T>
class ListStream final : public CountedStream<T> {
 public:
  ListStream(Counter live, std::vector<StreamPoll<T>> elements, rt::CancellationToken token)
      : CountedStream<T>(std::move(live)), elements_(std::move(elements)), token_(std::move(token)) {}

  StreamPoll<T> poll_next() override {
    // Elements, which may be items, Status errors or StreamEnd, are moved out in order. Past the
    // end, the stream stays pending until the token is cancelled.
    if (next_ < elements_.size()) return std::move(elements_[next_++]);
    if (token_.is_cancelled()) return StreamEnd{};
    return StreamPending{};
  }

  asio::awaitable<void> ready() override { co_await token_.cancelled(); }

 private:
  std::vector<StreamPoll<T>> elements_;
  std::size_t next_ = 0;
  rt::CancellationToken token_;
};

class ThrowingStream final : public CountedStream<pb::WatchDiscoveredNodesResponse> {
 public:
  using CountedStream::CountedStream;
  StreamPoll<pb::WatchDiscoveredNodesResponse> poll_next() override {
    // Throws on every poll. ready returns at once, so a consumer that waited would poll straight
    // away and throw again.
    throw std::runtime_error("broken stream");
  }
  asio::awaitable<void> ready() override { co_return; }
};

asio::awaitable<void> cancel_later(rt::CancellationToken token, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  token.cancel();
}

// Deadlines are absolute (next += period), so a late wake-up does not push the later sends back.
// The first value sent is 1, one period after start, and the token is checked after each wait, so
// sending stops within one period of cancellation.
asio::awaitable<void> churn(rt::watch::Sender<std::uint32_t>* tx, rt::CancellationToken token,
                            std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  std::uint32_t value = 0;
  for (;;) {
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (token.is_cancelled()) break;
    tx->send(++value);
  }
}

}  // namespace

FakeControl::FakeControl(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      live_streams_(std::make_shared<std::atomic<std::int64_t>>(0)),
      items_built_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      churn_tx_(rt::watch::channel<std::uint32_t>(0).first) {}

FakeControl::~FakeControl() { shutdown_.cancel(); }

void FakeControl::start_churn(unsigned hz) {
  // 0 Hz would divide by zero. The period is 1e9 / hz nanoseconds in integer division: 100 Hz
  // gives 10 ms, and 3 Hz gives 333,333,333 ns.
  if (hz == 0) return;
  asio::co_spawn(executor_,
                 churn(&churn_tx_, shutdown_, std::chrono::nanoseconds(1'000'000'000 / hz)),
                 asio::detached);
}

asio::awaitable<UnaryResult<pb::GetCoreInfoResponse>> FakeControl::get_core_info(
    Request<pb::GetCoreInfoRequest> /*request*/) {
  ++calls_;
  pb::GetCoreInfoResponse reply;
  reply.set_mode("core");
  reply.set_pid(4242);
  reply.set_version("0.1.0");
  reply.set_git_sha("34577a4a34bb");
  reply.set_git_branch("master");
  reply.set_build_ts("2026-10-29T16:13:53Z");
  reply.set_started_at_unix_ms(1'700'000'000'000);
  reply.set_control_endpoint("tcp://127.0.0.1:50051");
  co_return reply;
}

asio::awaitable<UnaryResult<pb::GetLossMitigationResponse>> FakeControl::set_loss_mitigation_rpc(
    Request<pb::LossMitigationPreferences> request) {
  ++calls_;
  // Delays above 30 are refused with InvalidArgument.
  if (request.message.has_manual_delay_ms() && request.message.manual_delay_ms() > 30) {
    co_return status_error(StatusCode::kInvalidArgument,
                           "loss mitigation delay must be between 0 and 30 ms");
  }
  pb::GetLossMitigationResponse reply;
  reply.mutable_preferences()->set_enabled(true);
  if (request.message.has_manual_delay_ms()) {
    reply.mutable_preferences()->set_manual_delay_ms(request.message.manual_delay_ms());
  }
  reply.set_automatic_delay_ms(10);
  // The effective delay is the manual one when given, else the automatic 10: manual 5 gives 5, and
  // none gives 10.
  reply.set_effective_delay_ms(request.message.has_manual_delay_ms()
                                   ? request.message.manual_delay_ms()
                                   : 10);
  co_return reply;
}

asio::awaitable<UnaryResult<telemetry_pb::ClientPreferences>>
FakeControl::set_enabled_game_modes_rpc(Request<pb::SetEnabledGameModesRequest> request) {
  ++calls_;
  telemetry_pb::ClientPreferences reply;
  *reply.mutable_enabled_game_modes() = std::move(*request.message.mutable_enabled_game_modes());
  co_return reply;
}

asio::awaitable<UnaryResult<pb::GetDestinationGeoResponse>> FakeControl::get_destination_geo(
    Request<pb::GetDestinationGeoRequest> request) {
  ++calls_;
  std::string joined;
  // Joins, with commas, every metadata value whose name equals server_addr: two such entries "a"
  // and "b" give "a,b", and none gives an empty ip.
  for (const auto& [name, value] : request.metadata) {
    if (name != request.message.server_addr()) continue;
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  pb::GetDestinationGeoResponse reply;
  reply.mutable_location()->set_ip(joined);
  co_return reply;
}

asio::awaitable<UnaryResult<pb::GetSessionInfoResponse>> FakeControl::get_session_info(
    Request<pb::GetSessionInfoRequest> /*request*/) {
  // calls_ is not incremented here, so reading the counters does not change them. The reply fields
  // carry calls, waiting start calls, live streams and items built.
  pb::GetSessionInfoResponse reply;
  reply.set_client_instance_id(calls_.load());
  reply.set_session_kind(waiting_.load());
  reply.set_profile_id(static_cast<std::uint32_t>(live_streams_->load()));
  reply.set_target_process_id(static_cast<std::uint32_t>(items_built_->load()));
  co_return reply;
}

asio::awaitable<UnaryResult<pb::StartResponse>> FakeControl::start(
    Request<pb::StartRequest> /*request*/) {
  ++calls_;
  // Counts the call while it waits. The destructor decrements when the coroutine frame goes,
  // whether it finished or was destroyed mid-wait.
  struct Waiting {
    explicit Waiting(std::atomic<std::int32_t>& n) : count(n) { ++count; }
    ~Waiting() { --count; }
    std::atomic<std::int32_t>& count;
  } waiting(waiting_);
  // start returns only after shutdown_ has been cancelled.
  co_await shutdown_.cancelled();
  co_return pb::StartResponse();
}

asio::awaitable<UnaryResult<pb::ShutdownResponse>> FakeControl::shutdown(
    Request<pb::ShutdownRequest> /*request*/) {
  ++calls_;
  // The reply is returned first; the token is cancelled 25 ms later, and only then do waiting
  // start calls and open streams finish.
  asio::co_spawn(executor_, cancel_later(shutdown_, std::chrono::milliseconds(25)),
                 asio::detached);
  co_return pb::ShutdownResponse();
}

asio::awaitable<StreamResult<pb::WatchCoreLifetimeResponse>> FakeControl::watch_core_lifetime(
    Request<pb::WatchCoreLifetimeRequest> /*request*/) {
  ++calls_;
  // Every stream holds live_streams_ and the shared shutdown_ token.
  co_return StreamResponse<pb::WatchCoreLifetimeResponse>{
      {}, std::make_unique<CoreLifetimeStream>(live_streams_, shutdown_)};
}

asio::awaitable<StreamResult<pb::WatchKvCountsResponse>> FakeControl::watch_kv_counts(
    Request<pb::WatchKvCountsRequest> /*request*/) {
  ++calls_;
  co_return StreamResponse<pb::WatchKvCountsResponse>{
      {}, std::make_unique<ChurnStream>(live_streams_, items_built_, churn_tx_.subscribe(),
                                        shutdown_)};
}

asio::awaitable<StreamResult<pb::WatchLifecycleResponse>> FakeControl::watch_lifecycle(
    Request<pb::WatchLifecycleRequest> /*request*/) {
  ++calls_;
  std::vector<StreamPoll<pb::WatchLifecycleResponse>> elements;
  pb::WatchLifecycleResponse item;
  item.set_state(pb::CLIENT_LIFECYCLE_STATE_IDLE);
  elements.emplace_back(item);
  item.set_state(pb::CLIENT_LIFECYCLE_STATE_CONFIGURED);
  elements.emplace_back(item);
  // Two states, then a FailedPrecondition status with no StreamEnd; after that the stream stays
  // pending until shutdown.
  elements.emplace_back(Status(StatusCode::kFailedPrecondition, "lifecycle stream failed"));
  co_return StreamResponse<pb::WatchLifecycleResponse>{
      {}, std::make_unique<ListStream<pb::WatchLifecycleResponse>>(live_streams_,
                                                                   std::move(elements), shutdown_)};
}

asio::awaitable<StreamResult<telemetry_pb::ActiveRoute>> FakeControl::watch_active_route(
    Request<pb::WatchActiveRouteRequest> /*request*/) {
  ++calls_;
  std::vector<StreamPoll<telemetry_pb::ActiveRoute>> elements;
  // The stream's first and only element is an Unavailable status.
  elements.emplace_back(Status(StatusCode::kUnavailable, "route unavailable"));
  co_return StreamResponse<telemetry_pb::ActiveRoute>{
      {}, std::make_unique<ListStream<telemetry_pb::ActiveRoute>>(live_streams_,
                                                                  std::move(elements), shutdown_)};
}

asio::awaitable<StreamResult<telemetry_pb::PacketMetrics>> FakeControl::watch_packet_metrics(
    Request<pb::WatchPacketMetricsRequest> /*request*/) {
  ++calls_;
  std::vector<StreamPoll<telemetry_pb::PacketMetrics>> elements;
  // The stream ends on its first poll.
  elements.emplace_back(StreamEnd{});
  co_return StreamResponse<telemetry_pb::PacketMetrics>{
      {}, std::make_unique<ListStream<telemetry_pb::PacketMetrics>>(live_streams_,
                                                                    std::move(elements), shutdown_)};
}

asio::awaitable<StreamResult<pb::GetMeasurementResponse>> FakeControl::watch_measurement(
    Request<pb::WatchMeasurementRequest> request) {
  ++calls_;
  const std::string& pop = request.message.destination_pop_id();
  // An empty pop gives InvalidArgument and "missing" gives NotFound. Any other pop gets two items,
  // state 1 then state 3, carrying the pop id, and then stays pending until shutdown.
  if (pop.empty()) {
    co_return status_error(StatusCode::kInvalidArgument, "destination_pop_id must not be empty");
  }
  if (pop == "missing") co_return status_error(StatusCode::kNotFound, "measurement job not found");
  std::vector<StreamPoll<pb::GetMeasurementResponse>> elements;
  pb::GetMeasurementResponse item;
  item.set_destination_pop_id(pop);
  item.set_state(1);
  elements.emplace_back(item);
  item.set_state(3);
  elements.emplace_back(item);
  co_return StreamResponse<pb::GetMeasurementResponse>{
      {}, std::make_unique<ListStream<pb::GetMeasurementResponse>>(live_streams_,
                                                                   std::move(elements), shutdown_)};
}

asio::awaitable<UnaryResult<pb::GetUserGeoResponse>> FakeControl::get_user_geo(
    Request<pb::GetUserGeoRequest> /*request*/) {
  ++calls_;
  // Always throws. The co_return below is never reached, but it is what makes this function a
  // coroutine, since it has no co_await.
  throw std::runtime_error("broken operation");
  co_return pb::GetUserGeoResponse();
}

asio::awaitable<StreamResult<pb::WatchDiscoveredNodesResponse>> FakeControl::watch_discovered_nodes(
    Request<pb::WatchDiscoveredNodesRequest> /*request*/) {
  ++calls_;
  // The stream is created and counted as live, and fails only when it is polled.
  co_return StreamResponse<pb::WatchDiscoveredNodesResponse>{
      {}, std::make_unique<ThrowingStream>(live_streams_)};
}

}  // namespace tolv::grpc::testing
