/*
 * Runs the bridge as one coroutine that builds the shared router state and the observation
 * channel, then starts three child coroutines on the same executor: the WebSocket server, the
 * observation uploader and the user-change forwarder. The forwarder writes observations into the
 * channel and the uploader drains it. The pending-user slot is shared by the forwarder and the
 * router state. All three children get their own clone of the shutdown token, and the bridge
 * returns only after all three have finished.
 */
#include "pendra_bridge/bridge.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pendra_bridge/admission.hpp"
#include "pendra_bridge/observation_upload.hpp"
#include "pendra_bridge/server.hpp"
#include "state/clock.hpp"

namespace tolv::pendra_bridge {

namespace asio = boost::asio;

std::string pendra_bridge_address(bool local) {
  return std::string(local ? kAllInterfacesBridgeAddress : kLoopbackBridgeAddress);
}

asio::awaitable<void> run_pendra_bridge(PendraBridgeInputs in) {
  // A null clock means the system clock, so every child below sees a non-null clock.
  if (!in.clock) in.clock = state::system_state_clock();
  const auto ex = co_await asio::this_coro::executor;
  // Holds at most kObservationCapacity (64) observations.
  auto channel = rt::mpsc::channel<PendraObservation>(kObservationCapacity);
  rt::mpsc::Sender<PendraObservation> observations = std::move(channel.first);
  rt::mpsc::Receiver<PendraObservation> receiver = std::move(channel.second);
  // Shared by the router state and the forwarder, which both reach the same slot.
  auto pending_user = std::make_shared<PendingUserSlot>();
  auto shared = std::make_shared<const PendraBridgeState>(PendraBridgeState{
      .state = in.state,
      .sign_in = in.sign_in,
      .match_record = in.match_record,
      .pending_user = pending_user,
      .observations = observations,
      .connections = rt::Semaphore(kConnectionPermits),
      .shutdown = in.shutdown.clone(),
      .clock = in.clock,
      .domains = in.domains,
      .timeouts = BridgeTimeouts{},
  });

  // Side by side on this task's strand; none stops the others.
  auto serving = asio::co_spawn(ex, serve_pendra_bridge(in.address, PendraRouter{shared}, in.shutdown.clone(), in.clock),
                                asio::deferred);
  auto uploading = asio::co_spawn(
      ex, post_pendra_observation(in.sign_in, std::move(receiver), in.shutdown.clone(), in.http, in.clock),
      asio::deferred);
  auto forwarding = asio::co_spawn(ex,
                                   run_observation_forwarder(std::move(in.auth_status), in.match_record,
                                                             pending_user, std::move(observations),
                                                             in.shutdown.clone(), in.clock),
                                   asio::deferred);
  // Drops this coroutine's reference, so the state lives only as long as the router copy passed to
  // the server holds it.
  shared.reset();
  auto group = asio::experimental::make_parallel_group(std::move(serving), std::move(uploading), std::move(forwarding));
  // wait_for_all lets each child run to its own end; one finishing or throwing does not cancel the
  // others.
  auto all = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  const auto ended = co_await std::move(all);
  // Element 0 of the result is the completion order; elements 1 to 3 are the exception pointers of
  // the server, uploader and forwarder. The first failure in that order is rethrown, and only once
  // all three have ended.
  for (const std::exception_ptr& failure : {std::get<1>(ended), std::get<2>(ended), std::get<3>(ended)}) {
    if (failure) std::rethrow_exception(failure);
  }
}

rt::JoinHandle<void> spawn_pendra_bridge(const asio::any_io_executor& ex, std::shared_ptr<state::ClientCoreState> state,
                                         std::shared_ptr<desktop_auth::DesktopAuth> auth,
                                         std::shared_ptr<MatchRecord> match_record, rt::CancellationToken shutdown,
                                         bool local) {
  // `auth` is dereferenced to subscribe to its status, so it must not be null. The null clock is
  // filled in by run_pendra_bridge, and the null `http` lets the uploader use its own client.
  PendraBridgeInputs inputs{.state = std::move(state),
                            .sign_in = desktop_sign_in(auth),
                            .auth_status = desktop_auth::subscribe_desktop_auth_status(*auth),
                            .match_record = std::move(match_record),
                            .shutdown = std::move(shutdown),
                            .address = pendra_bridge_address(local),
                            .domains = service_pendra_domains(),
                            .clock = nullptr,
                            .http = nullptr};
  return rt::spawn(ex, "pendra bridge", run_pendra_bridge(std::move(inputs)));
}

}  // namespace tolv::pendra_bridge
