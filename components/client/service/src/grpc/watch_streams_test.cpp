/*
 * Exercises the Watch streams in two ways: through the service's Watch operations, and through
 * `watch_item_stream` over a bare `ChannelSubscription`. The first fixture builds a
 * `ClientControlService` over a fresh state store and shutdown token and opens streams as the
 * router would. Tests then drive them with `poll_next`, calling `ready()` between pending polls;
 * `ready_across` parks a wait on the test strand, acts, and reports how the wait ended. The second
 * fixture covers list builders and a source that ends. Both suites are parameterized tests
 * registered with `TOLV_RT_THREADS`.
 */
#include "grpc/watch_streams.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "bypass/bypass.hpp"
#include "corvan_client_control_v1.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/watch_channel.hpp"

namespace tolv::grpc {
namespace {

namespace asio = boost::asio;
using state::ClientLifecycle;

template <class T>
bool is_pending(const StreamPoll<T>& poll) {
  return std::holds_alternative<StreamPending>(poll);
}
template <class T>
bool is_end(const StreamPoll<T>& poll) {
  return std::holds_alternative<StreamEnd>(poll);
}
// The item of a poll that must give one.
template <class T>
T item_of(StreamPoll<T> poll) {
  // Takes the item out if the poll holds one; otherwise it records a non-fatal failure naming the
  // variant index and returns a default `T`, so the test goes on with empty fields instead of
  // aborting.
  if (auto* item = std::get_if<T>(&poll)) return std::move(*item);
  ADD_FAILURE() << "expected an item, got alternative " << poll.index();
  return T{};
}

state::ClientConfig target_process_config() {
  // The executable and the capture target name the same process, a config that `configure()`
  // accepts in the tests below.
  state::ClientConfig config;
  config.target_exe = "cs2.exe";
  config.capture = state::ClientConfig::TargetProcess{"cs2.exe"};
  return config;
}

class WatchStreamsTest : public rt::test::RuntimeTest {
 protected:
  WatchStreamsTest() {
    ClientControlServiceParts parts;
    // The service gets the same store and token as the fixture, so cancelling `shutdown` here
    // reaches the service's streams, which the shutdown tests rely on.
    parts.state = state;
    parts.shutdown = shutdown;
    service = std::make_shared<ClientControlService>(std::move(parts));
  }

  // Calls one Watch operation the way the router does and takes its stream.
  template <class Req, class T>
  std::unique_ptr<ItemStream<T>> open(asio::awaitable<StreamResult<T>> (ClientControlService::*method)(Request<Req>)) {
    // A default request with no fields set; the Watch calls under test take nothing from it.
    Request<Req> request;
    // `run` drives the call's coroutine to completion, so the stream is already opened, and its
    // subscriptions taken, when `open` returns.
    StreamResult<T> result = run((*service.*method)(std::move(request)));
    if (!result) {
      ADD_FAILURE() << "watch call failed: " << result.error().message;
      return nullptr;
    }
    // Watch calls add no response metadata; a non-empty map here fails the test.
    EXPECT_TRUE(result->metadata.empty());
    return std::move(result->stream);
  }

  // The next poll that gives more than StreamPending, waiting with ready() in between.
  template <class T>
  StreamPoll<T> next(ItemStream<T>& stream) {
    // Polls until the stream gives an item or its end, waiting on `ready()` after each pending
    // poll, so a test can publish and then read the one result without timing its own waits.
    for (;;) {
      StreamPoll<T> poll = stream.poll_next();
      if (!is_pending(poll)) return poll;
      run(stream.ready());
    }
  }

  // Starts stream.ready() on the test task's strand, checks that it waits, runs `act`
  // there and answers whether the wait then ended by an error (cancellation).
  template <class T>
  bool ready_across(ItemStream<T>& stream, const std::function<void(asio::cancellation_signal&)>& act) {
    // Runs as a single coroutine on the test task so the spawned wait, `act` and the completion
    // handler all run on the same strand without locking `done` and `failed`.
    return run([&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      asio::cancellation_signal signal;
      bool done = false;
      bool failed = false;
      // The wait is spawned rather than awaited so the test can act while it is parked; the
      // handler records completion and whether it ended by an exception, as a cancelled wait does.
      asio::co_spawn(ex, stream.ready(),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
                       done = true;
                       failed = error != nullptr;
                     }));
      // Gives the spawned `ready()` time to run up to its suspension, so the check below sees a
      // parked wait, not one that has not started.
      co_await rt::test::let_strand_run();
      EXPECT_FALSE(done) << "ready() must wait while nothing is due";
      act(signal);
      while (!done) co_await asio::post(ex, asio::use_awaitable);
      co_return failed;
    }());
  }

  // Each test gets its own store and token; the store is shared with the service and, as
  // `StreamKeepsTheStateStoreAlive` shows, with every stream opened from it.
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1);
  rt::CancellationToken shutdown;
  std::shared_ptr<ClientControlService> service;
};

TEST_P(WatchStreamsTest, EveryChannelStreamAnswersAtOnceThenWaits) {
  // Nothing has been published: each first item carries the cells as the store built them.
  auto lifecycle = open(&ClientControlService::watch_lifecycle);
  // A subscription's first poll always yields the channel's current state, so no publication is
  // needed; the second poll is pending because the version has not moved.
  const auto life = item_of(lifecycle->poll_next());
  EXPECT_EQ(life.state(), pb::CLIENT_LIFECYCLE_STATE_IDLE);
  EXPECT_EQ(life.launch_id(), state->launch_id());
  EXPECT_TRUE(is_pending(lifecycle->poll_next()));

  auto kv = open(&ClientControlService::watch_kv_counts);
  // A serialized size of zero means every field is still at its default value.
  EXPECT_EQ(item_of(kv->poll_next()).ByteSizeLong(), 0u);
  EXPECT_TRUE(is_pending(kv->poll_next()));

  auto readiness = open(&ClientControlService::watch_valve_sdr_readiness);
  EXPECT_EQ(item_of(readiness->poll_next()).ByteSizeLong(), 0u) << "field 1 is never written";
  EXPECT_TRUE(is_pending(readiness->poll_next()));

  auto nodes = open(&ClientControlService::watch_discovered_nodes);
  EXPECT_EQ(item_of(nodes->poll_next()).nodes_size(), 0);
  EXPECT_TRUE(is_pending(nodes->poll_next()));

  auto health = open(&ClientControlService::watch_control_plane_status);
  const auto status = item_of(health->poll_next());
  EXPECT_FALSE(status.connected());
  EXPECT_FALSE(status.has_control_plane_label());
  EXPECT_FALSE(status.has_error_message());
  EXPECT_TRUE(is_pending(health->poll_next()));

  auto route = open(&ClientControlService::watch_active_route);
  // Compared in serialized form against the value the store holds now, so the item must copy that
  // message field for field.
  EXPECT_EQ(item_of(route->poll_next()).SerializeAsString(),
            state->sessions().active_route().load()->SerializeAsString());
  EXPECT_TRUE(is_pending(route->poll_next()));

  auto metrics = open(&ClientControlService::watch_packet_metrics);
  EXPECT_EQ(item_of(metrics->poll_next()).SerializeAsString(), state->sessions().packet_metrics()->SerializeAsString());
  EXPECT_TRUE(is_pending(metrics->poll_next()));

  auto quality = open(&ClientControlService::watch_active_route_quality);
  EXPECT_EQ(item_of(quality->poll_next()).SerializeAsString(),
            state->sessions().active_route_quality()->SerializeAsString());
  EXPECT_TRUE(is_pending(quality->poll_next()));

  auto ended = open(&ClientControlService::watch_traffic_session_ended);
  EXPECT_EQ(item_of(ended->poll_next()).SerializeAsString(),
            state->sessions().last_ended_traffic_session()->SerializeAsString());
  EXPECT_TRUE(is_pending(ended->poll_next()));
}

TEST_P(WatchStreamsTest, StreamOpenedAfterShutdownEndsAtFirstPoll) {
  // The token fires before any stream exists; the calls below still succeed, and each stream ends
  // on its first poll because the token is checked before the source.
  shutdown.cancel();
  auto lifecycle = open(&ClientControlService::watch_lifecycle);
  auto kv = open(&ClientControlService::watch_kv_counts);
  auto route = open(&ClientControlService::watch_active_route);
  auto metrics = open(&ClientControlService::watch_packet_metrics);
  auto quality = open(&ClientControlService::watch_active_route_quality);
  auto ended = open(&ClientControlService::watch_traffic_session_ended);
  auto readiness = open(&ClientControlService::watch_valve_sdr_readiness);
  auto nodes = open(&ClientControlService::watch_discovered_nodes);
  auto health = open(&ClientControlService::watch_control_plane_status);
  EXPECT_TRUE(is_end(lifecycle->poll_next()));
  EXPECT_TRUE(is_end(kv->poll_next()));
  EXPECT_TRUE(is_end(route->poll_next()));
  EXPECT_TRUE(is_end(metrics->poll_next()));
  EXPECT_TRUE(is_end(quality->poll_next()));
  EXPECT_TRUE(is_end(ended->poll_next()));
  EXPECT_TRUE(is_end(readiness->poll_next()));
  EXPECT_TRUE(is_end(nodes->poll_next()));
  EXPECT_TRUE(is_end(health->poll_next()));
  // The ending poll already finished the stream, so `ready()` returns without any event, and `run`
  // completes here instead of hanging.
  run(lifecycle->ready());  // a finished stream never makes its caller wait
}

TEST_P(WatchStreamsTest, PublicationsBeforeAReadGiveOneItemOfTheNewestState) {
  auto stream = open(&ClientControlService::watch_lifecycle);
  ASSERT_EQ(item_of(stream->poll_next()).target_process_id(), 0u);

  // Three publications land before the stream is read; the subscription only sees that the version
  // moved, and the builder reads the state at that moment, so one item carries 13.
  state->control().set_target_process_id(11);
  state->control().set_target_process_id(12);
  state->control().set_target_process_id(13);
  const auto item = item_of(next(*stream));
  EXPECT_EQ(item.target_process_id(), 13u);
  EXPECT_TRUE(is_pending(stream->poll_next())) << "three publications, one item";
}

TEST_P(WatchStreamsTest, AnUnchangedPublicationStillYieldsAnEqualItem) {
  auto stream = open(&ClientControlService::watch_kv_counts);
  const auto first = item_of(stream->poll_next());
  // The bump moves the version without changing any counted data; the stream still yields, with an
  // item equal to the first, as nothing compares items.
  state->probing().bump_routing_generation();
  EXPECT_EQ(item_of(next(*stream)).SerializeAsString(), first.SerializeAsString());
}

TEST_P(WatchStreamsTest, LifecycleItemCarriesTheStoredError) {
  struct Case {
    const char* name;
    bool fail_start;
    pb::ClientLifecycleState state;
    std::int32_t error_type;
    std::int32_t error_code;
    std::string error_message;
  };
  const Case cases[] = {
      {"no error", false, pb::CLIENT_LIFECYCLE_STATE_CONFIGURED, 0, 0, ""},
      {"failed start", true, pb::CLIENT_LIFECYCLE_STATE_ERRORED, 2, 6, "bind failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Store and service are rebuilt for each case, so the error state of one case cannot leak into
    // the next.
    state = state::new_client_core_state(2);
    ClientControlServiceParts parts;
    parts.state = state;
    parts.shutdown = shutdown;
    service = std::make_shared<ClientControlService>(std::move(parts));
    ASSERT_TRUE(state->control().configure(target_process_config()));
    if (c.fail_start) {
      // The terminal error is set after entering preparing; the item then reports the errored
      // state with the stored error's type, code and message, while the no-error case carries
      // zeros and an empty message.
      ASSERT_TRUE(state->control().set_preparing());
      state->control().set_terminal_error(
          {state::TerminalErrorType::Preparing, state::TerminalErrorCode::RuntimeFailure, "bind failed"});
    }
    state->control().set_target_capture_applied(true);
    // Connected in both cases, so the item's connected and capture flags are checked independent
    // of the error.
    state->control().mark_control_plane_connected("https://api.example");

    auto stream = open(&ClientControlService::watch_lifecycle);
    const auto item = item_of(stream->poll_next());
    EXPECT_EQ(item.state(), c.state);
    EXPECT_EQ(item.error_type(), c.error_type);
    EXPECT_EQ(item.error_code(), c.error_code);
    EXPECT_EQ(item.error_message(), c.error_message);
    EXPECT_TRUE(item.control_plane_connected());
    EXPECT_TRUE(item.capture_applied());
    EXPECT_EQ(item.launch_id(), state->launch_id());
    EXPECT_EQ(item.target_process_id(), 0u);
  }
}

// This stream follows the lifecycle channel, as `DroppingAStreamReleasesItsSubscription` counts,
// so each transition yields one item even when the three status fields did not change.
TEST_P(WatchStreamsTest, ControlPlaneStatusFollowsEveryLifecycleTransition) {
  auto stream = open(&ClientControlService::watch_control_plane_status);
  const auto first = item_of(stream->poll_next());

  // Transitions that leave the three fields alone still give an item each.
  ASSERT_TRUE(state->control().configure(target_process_config()));
  EXPECT_EQ(item_of(next(*stream)).SerializeAsString(), first.SerializeAsString());
  // Pending right after each transition shows one item per transition, not one per field.
  EXPECT_TRUE(is_pending(stream->poll_next()));
  ASSERT_TRUE(state->control().set_preparing());
  EXPECT_EQ(item_of(next(*stream)).SerializeAsString(), first.SerializeAsString());
  EXPECT_TRUE(is_pending(stream->poll_next()));

  // An empty label still sets the field, so `has_control_plane_label` is true with an empty value.
  state->control().mark_control_plane_connected("");
  auto connected = item_of(next(*stream));
  EXPECT_TRUE(connected.connected());
  ASSERT_TRUE(connected.has_control_plane_label()) << "an empty label is still present";
  EXPECT_EQ(connected.control_plane_label(), "");

  state->control().set_terminal_error({state::TerminalErrorType::Preparing, state::TerminalErrorCode::Unknown, "boom"});
  EXPECT_EQ(item_of(next(*stream)).error_message(), "boom");
}

TEST_P(WatchStreamsTest, KvCountsCountDistinctBypassPrefixesAndChaosEntries) {
  auto stream = open(&ClientControlService::watch_kv_counts);
  (void)item_of(stream->poll_next());

  bypass::BypassTrie trie;
  auto malformed_log = bypass::malformed_cidr_log();
  // Two copies of one prefix and one distinct prefix: the duplicate folds into one trie entry,
  // giving the count of 2 below.
  for (const char* cidr : {"10.0.0.0/8", "10.0.0.0/8", "192.168.1.0/24"}) {
    bypass::parse_bypass_cidr(trie, cidr, malformed_log, {});
  }
  state->packet_path().bypass_ranges().store(std::move(trie));
  state::ChaosState chaos;
  chaos.path_rules.resize(3);
  state->probing().chaos_config().store(std::move(chaos));
  // Only the bump makes the stream yield; the builder then reads both stores at build time.
  state->probing().bump_routing_generation();

  const auto item = item_of(next(*stream));
  EXPECT_EQ(item.bypass_prefix_count(), 2u);
  EXPECT_EQ(item.chaos_entry_count(), 3u);
}

TEST_P(WatchStreamsTest, ValveSdrReadinessStreamsTheCounter) {
  auto stream = open(&ClientControlService::watch_valve_sdr_readiness);
  (void)item_of(stream->poll_next());
  // A direct send on the readiness channel; the item carries the sent value as its generation.
  state->routes().valve_sdr_route_generation().send(5);
  EXPECT_EQ(item_of(next(*stream)).readiness_generation(), 5u);
}

TEST_P(WatchStreamsTest, DiscoveredNodesAreCopiedInStoredOrder) {
  auto stream = open(&ClientControlService::watch_discovered_nodes);
  (void)item_of(stream->poll_next());

  state::DiscoveredNodeEntry entry;
  entry.kind = 1;
  entry.addr = util::SocketAddress::v4({192, 0, 2, 1}, 27015);
  entry.addr_text = "192.0.2.1:27015";
  entry.node.node_id = "node-a";
  entry.node.target_key = "fra";
  entry.node.pop_id = "pop-fra";
  entry.node.city = "Frankfurt";
  entry.node.datacenter = "fra1";
  // A second entry differing only in kind and node id, to check that list order and per-entry
  // fields survive the copy.
  state::DiscoveredNodeEntry egress = entry;
  egress.kind = 2;
  egress.node.node_id = "node-b";
  state->probing().discovered_nodes().store(state::DiscoveredNodeList{entry, egress});
  // The store write alone is followed by this counter bump, which is what the stream subscribes
  // to.
  state::bump_watch_counter(state->probing().discovered_nodes_generation());

  const auto item = item_of(next(*stream));
  ASSERT_EQ(item.nodes_size(), 2);
  const pb::DiscoveredNode& node = item.nodes(0);
  // Node id maps to `key_text` and the four location fields to `detail_1` through `detail_4`, in
  // that order.
  EXPECT_EQ(node.key_text(), "node-a");
  EXPECT_EQ(node.addr(), "192.0.2.1:27015");
  EXPECT_EQ(node.detail_1(), "fra");
  EXPECT_EQ(node.detail_2(), "pop-fra");
  EXPECT_EQ(node.detail_3(), "Frankfurt");
  EXPECT_EQ(node.detail_4(), "fra1");
  EXPECT_EQ(node.kind(), 1);
  EXPECT_EQ(item.nodes(1).key_text(), "node-b");
  EXPECT_EQ(item.nodes(1).kind(), 2);
}

TEST_P(WatchStreamsTest, ReadyWakesOnAChange) {
  auto stream = open(&ClientControlService::watch_active_route_quality);
  (void)item_of(stream->poll_next());
  ASSERT_TRUE(is_pending(stream->poll_next()));

  // The change is published while `ready()` is parked; the wait must end normally, and the next
  // poll must give an item.
  const bool failed = ready_across(*stream, [&](asio::cancellation_signal&) {
    state::bump_watch_counter(state->sessions().active_route_quality_generation());
  });
  EXPECT_FALSE(failed);
  (void)item_of(stream->poll_next());
}

TEST_P(WatchStreamsTest, ShutdownEndsAnOpenStreamEvenWithAChangePending) {
  auto stream = open(&ClientControlService::watch_lifecycle);
  (void)item_of(stream->poll_next());
  ASSERT_TRUE(is_pending(stream->poll_next()));

  // Firing the token wakes the parked wait, since the token is one of the `Select`'s branches.
  const bool failed = ready_across(*stream, [&](asio::cancellation_signal&) { shutdown.cancel(); });
  EXPECT_FALSE(failed);
  // A lifecycle change is now pending, yet the poll ends, because the fired token is checked
  // before the source; the repeat shows a finished stream stays ended.
  state->control().publish_lifecycle();
  EXPECT_TRUE(is_end(stream->poll_next()));
  EXPECT_TRUE(is_end(stream->poll_next()));
}

TEST_P(WatchStreamsTest, DroppingAStreamReleasesItsSubscription) {
  auto& channel = state->control().lifecycle_generation();
  // `receiver_count` counts live subscriptions on the lifecycle channel; both streams subscribe
  // when opened, before any poll.
  ASSERT_EQ(channel.receiver_count(), 0u);
  auto first = open(&ClientControlService::watch_lifecycle);
  auto second = open(&ClientControlService::watch_control_plane_status);
  EXPECT_EQ(channel.receiver_count(), 2u);

  // The peer goes away while the stream waits: its ready() ends on cancellation.
  (void)item_of(first->poll_next());
  // A terminal cancellation of the parked wait models the peer going away; the wait ends by an
  // exception.
  const bool cancelled = ready_across(
      *first, [](asio::cancellation_signal& signal) { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(cancelled);
  first.reset();
  EXPECT_EQ(channel.receiver_count(), 1u);

  shutdown.cancel();
  EXPECT_TRUE(is_end(second->poll_next()));
  // Shutdown ends the second stream, but its source is only released when the stream object goes.
  EXPECT_EQ(channel.receiver_count(), 1u) << "a finished stream holds its subscription until dropped";
  second.reset();
  EXPECT_EQ(channel.receiver_count(), 0u);
}

TEST_P(WatchStreamsTest, StreamKeepsTheStateStoreAlive) {
  auto stream = open(&ClientControlService::watch_lifecycle);
  std::weak_ptr<state::ClientCoreState> weak = state;
  (void)item_of(stream->poll_next());
  // With the test's pointer and the service gone, only the open stream still refers to the store.
  state.reset();
  service.reset();
  EXPECT_FALSE(weak.expired());
  // The store, and with it the channel's sender, lives on, so the channel is not closed and the
  // poll is pending rather than ended.
  EXPECT_TRUE(is_pending(stream->poll_next())) << "the channel's sender lives on with the stream";
  stream.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_P(WatchStreamsTest, CoreLifetimeSaysGoodbyeOnShutdown) {
  auto stream = open(&ClientControlService::watch_core_lifetime);
  // The first item says alive; the stream then waits for the token.
  EXPECT_TRUE(item_of(stream->poll_next()).alive());
  EXPECT_TRUE(is_pending(stream->poll_next()));

  EXPECT_FALSE(ready_across(*stream, [&](asio::cancellation_signal&) { shutdown.cancel(); }));
  // The goodbye item has `alive` false, which serializes to zero bytes, then the stream ends.
  const auto last = item_of(stream->poll_next());
  EXPECT_FALSE(last.alive());
  EXPECT_EQ(last.ByteSizeLong(), 0u);
  EXPECT_TRUE(is_end(stream->poll_next()));
}

TEST_P(WatchStreamsTest, CoreLifetimeOpenedAfterShutdownStillSaysBoth) {
  shutdown.cancel();
  auto stream = open(&ClientControlService::watch_core_lifetime);
  // Unlike the channel streams, which end at once after shutdown, this stream still gives both
  // items before its end.
  EXPECT_TRUE(item_of(next(*stream)).alive());
  EXPECT_FALSE(item_of(next(*stream)).alive());
  EXPECT_TRUE(is_end(next(*stream)));
}

TOLV_RT_THREADS(WatchStreamsTest);

// The generic stream over sources of its own: list builders and a source that ends.
class WatchItemStreamTest : public rt::test::RuntimeTest {
 protected:
  // A list of `n` items numbered 0..n-1, `n` read from the channel at build time.
  static std::vector<pb::WatchKvCountsResponse> numbered(std::uint32_t n) {
    // Item `i` has its chaos count set to `i`, so each poll's result tells its position in the
    // list: `numbered(3)` gives 0, 1, 2.
    std::vector<pb::WatchKvCountsResponse> items(n);
    for (std::uint32_t i = 0; i < n; ++i) items[i].set_chaos_entry_count(i);
    return items;
  }

  rt::CancellationToken shutdown;
};

TEST_P(WatchItemStreamTest, ListsAreHandedOutOneItemPerPoll) {
  // The channel starts at 2, so the first build gives the list 0, 1.
  auto [tx, rx] = rt::watch::channel<std::uint32_t>(2);
  auto stream = watch_item_stream(ChannelSubscription<std::uint32_t>(std::move(rx)), &numbered, shutdown);

  EXPECT_EQ(item_of(stream->poll_next()).chaos_entry_count(), 0u);
  // The source now holds 3, but the stream hands out the 1 still left in the batch before polling
  // the source, then builds 0, 1, 2.
  tx.send(3);  // not asked for until the current list is used up
  EXPECT_EQ(item_of(stream->poll_next()).chaos_entry_count(), 1u);
  EXPECT_EQ(item_of(stream->poll_next()).chaos_entry_count(), 0u);
  EXPECT_EQ(item_of(stream->poll_next()).chaos_entry_count(), 1u);
  EXPECT_EQ(item_of(stream->poll_next()).chaos_entry_count(), 2u);
  EXPECT_TRUE(std::holds_alternative<StreamPending>(stream->poll_next()));

  tx.send(0);
  // A build of 0 gives an empty list; the loop polls the source again, finds nothing new and
  // reports pending instead of an item.
  EXPECT_TRUE(std::holds_alternative<StreamPending>(stream->poll_next())) << "an empty list yields nothing";
  tx.send(1);
  // The source has changed, so `ready()` returns at once, and the next poll builds a one-item
  // list.
  run(stream->ready());
  EXPECT_EQ(item_of(stream->poll_next()).chaos_entry_count(), 0u);

  tx.send(2);
  (void)item_of(stream->poll_next());
  shutdown.cancel();
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(stream->poll_next())) << "the rest of a list is dropped";
}

TEST_P(WatchItemStreamTest, StreamEndsWhenTheSourceEnds) {
  // The sender is held alone in a unique_ptr so the test can drop it and close the channel.
  auto channel = std::make_unique<rt::WatchSender<std::uint32_t>>(rt::watch::channel<std::uint32_t>(0).first);
  auto stream = watch_item_stream(
      subscribe(*channel),
      [](std::uint32_t n) {
        pb::WatchKvCountsResponse item;
        item.set_bypass_prefix_count(n);
        return item;
      },
      shutdown);
  (void)item_of(stream->poll_next());
  channel->send(4);
  channel.reset();  // the last value sent before the end still comes out
  // The dropped sender closes the channel and the value 4 is unseen, so `ready()` returns at once.
  run(stream->ready());
  // The poll checks for a change before the close, so 4 comes out first; only the poll after that
  // ends, and later ones keep ending.
  EXPECT_EQ(item_of(stream->poll_next()).bypass_prefix_count(), 4u);
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(stream->poll_next()));
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(stream->poll_next()));
}

TOLV_RT_THREADS(WatchItemStreamTest);

}  // namespace
}  // namespace tolv::grpc
