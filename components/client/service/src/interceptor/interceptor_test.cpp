/*
 * Tests interceptor dispatch and open_interceptor against the process-wide SimulatedDriver and
 * real loopback UDP sockets. The fixture resets the driver and registers process 100 as cs2.exe,
 * matching the default target_exe. It forces the lifecycle to Ready and runs each coroutine to
 * completion on its own io_context. RecordingHooks appends one string per hook call, so the tests
 * compare exact call sequences as well as the state and log lines left behind. The covered paths
 * are open/reuse/close, recorded failures, proxy sender tracking and limits, no-op behaviour,
 * direct-send routing, mock prefix parsing and address round trips.
 */
#include "interceptor/interceptor.hpp"

#include <poll.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "interceptor/asio_support.hpp"
#include "logging/capture.hpp"
#include "platform/nf_driver.hpp"
#include "state/client_core_state.hpp"

namespace tolv::interceptor {
namespace {

namespace asio = boost::asio;
namespace api = nf_ffi::api;
using asio::ip::udp;
using state::ClientLifecycle;

// Port 0 lets the OS choose, so every proxy open binds a fresh port; tests read the real one back
// through local_address().
const util::SocketAddress kLoopbackAny = util::SocketAddress::v4({127, 0, 0, 1}, 0);

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }
std::string as_text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Setting driver_reason makes the driver check fail with DriverNotInstalled and that text; left
// empty, the driver counts as available.
class RecordingHooks : public CaptureHooks {
 public:
  void mark_capture_stopping() override { calls.push_back("mark_capture_stopping"); }
  std::optional<IoError> netfilter_driver_unavailable(state::PacketRelayMode) override {
    calls.push_back("driver_check");
    if (!driver_reason) return std::nullopt;
    return IoError(IoErrorKind::DriverNotInstalled, *driver_reason);
  }
  void update_target_process_capture(state::TargetProcessCapture capture, const IoError& error) override {
    calls.push_back(std::string("update_failed ") + std::string(state::target_process_capture_name(capture)) + ": " +
                    error.display());
    kinds.push_back(error.kind());
  }
  void close_traffic_sessions_on_capture_off() override { calls.push_back("close_traffic_sessions"); }

  std::vector<std::string> calls;
  std::vector<IoErrorKind> kinds;
  std::optional<std::string> driver_reason;
};

// A plain loopback socket playing the fake game client or game server.
class Peer {
 public:
  explicit Peer(asio::io_context& io) : socket_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  util::SocketAddress address() const { return detail::from_endpoint(socket_.local_endpoint()); }
  void send_to(const util::SocketAddress& to, std::span<const std::uint8_t> payload) {
    socket_.send_to(asio::buffer(payload.data(), payload.size()), detail::to_endpoint(to));
  }
  // The next datagram and its source; fails the test after a generous wait.
  std::optional<std::pair<std::string, util::SocketAddress>> receive() {
    // Waits at most 10 s. On timeout it returns nullopt so the calling ASSERT fails instead of the
    // test hanging.
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, 10000) != 1) return std::nullopt;
    // 4096 bytes holds every payload these tests read back.
    std::array<char, 4096> buf;
    udp::endpoint from;
    const auto n = socket_.receive_from(asio::buffer(buf), from);
    return std::pair{std::string(buf.data(), n), detail::from_endpoint(from)};
  }
  bool idle() {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    // True when nothing arrives within 50 ms; used to show that a datagram was not sent to this
    // peer.
    return ::poll(&fd, 1, 50) == 0;
  }
  udp::socket& socket() { return socket_; }

 private:
  udp::socket socket_;
};

class InterceptorTest : public ::testing::Test {
 protected:
  InterceptorTest() : drv(api::SimulatedDriver::instance()), state(state::new_client_core_state(1)) {
    // The driver is a singleton, so it is reset here and in the destructor to keep rules,
    // endpoints and failures from leaking between tests.
    drv.reset();
    drv.set_process(100, u"C:\\Games\\cs2.exe");
    // Ready is the lifecycle from which enabling moves to Intercepting.
    set_lifecycle(ClientLifecycle::Ready);
    // nf_settings keeps the struct defaults (relay mode Nf, target cs2.exe); only the proxy
    // settings are filled in.
    proxy_settings.relay_mode = state::PacketRelayMode::Proxy;
    proxy_settings.listen_addr = kLoopbackAny;
    proxy_settings.dest_addr = util::SocketAddress::v4({127, 0, 0, 1}, 27015);
  }
  ~InterceptorTest() override {
    // The interceptor is dropped before drv.reset(), so a packet-filter back-end closes against
    // the driver state it was opened with.
    interceptor = Interceptor();
    drv.reset();
  }

  void set_lifecycle(ClientLifecycle lifecycle) {
    state->control().force_lifecycle_for_test(lifecycle, true);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // restart() is needed because an earlier run() left the io_context stopped. run_for bounds a
    // task that never finishes, and the EXPECT then reports it.
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run_for(std::chrono::seconds(30));  // safety net only
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "task did not finish";
    return result.get();
  }

  void open(const InterceptorSettings& settings, bool enabled) {
    auto result = run(open_interceptor(*state, settings, interceptor, hooks,
                                       enabled ? state::TargetProcessCapture::Enabled : state::TargetProcessCapture::Disabled));
    // open_interceptor returns an error only for a refused lifecycle transition, so failed opens
    // must be checked through hooks and state instead.
    ASSERT_TRUE(result.has_value()) << result.error().message();
  }

  asio::io_context io;
  api::SimulatedDriver& drv;
  std::shared_ptr<state::ClientCoreState> state;
  Interceptor interceptor;
  RecordingHooks hooks;
  InterceptorSettings nf_settings;
  InterceptorSettings proxy_settings;
};

TEST_F(InterceptorTest, EnablingNetFilterOpensItAndEntersIntercepting) {
  logging::CaptureSink capture;
  open(nf_settings, true);
  ASSERT_EQ(interceptor.kind(), Interceptor::Kind::NetFilter);
  NetFilterInterceptor* nf = interceptor.netfilter();
  EXPECT_TRUE(nf->capture_enabled());
  EXPECT_EQ(state->control().lifecycle(), ClientLifecycle::Intercepting);
  EXPECT_TRUE(state->control().target_capture_applied());
  // A successful open calls only the driver check; neither failure nor session hooks run.
  EXPECT_EQ(hooks.calls, std::vector<std::string>{"driver_check"});
  auto opening = capture.find("nf interceptor opening");
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0].target, "tolv_service::runtime");
  EXPECT_EQ(opening[0].field("target_exe"), "cs2.exe");
  auto applied = capture.find("target process capture update applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].field("target_process_capture"), "enabled");

  // The second enable re-enables in place: same pointer, no second "opening" line, still one
  // driver rule, but a second "applied" line.
  open(nf_settings, true);  // again: same back-end, logged again
  EXPECT_EQ(interceptor.netfilter(), nf);
  EXPECT_EQ(capture.find("nf interceptor opening").size(), 1u);
  EXPECT_EQ(capture.find("target process capture update applied").size(), 2u);
  EXPECT_EQ(drv.rules().size(), 1u);

  hooks.calls.clear();
  open(nf_settings, false);
  EXPECT_EQ(interceptor.kind(), Interceptor::Kind::Noop);
  // Disabling marks the stop before touching the back-end and closes sessions after it; the driver
  // ends detached with no rules.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"mark_capture_stopping", "close_traffic_sessions"}));
  EXPECT_EQ(state->control().lifecycle(), ClientLifecycle::Ready);
  EXPECT_FALSE(state->control().target_capture_applied());
  EXPECT_FALSE(drv.attached());
  EXPECT_TRUE(drv.rules().empty());
  EXPECT_EQ(capture.find("target process capture update applied").back().field("target_process_capture"),
            "disabled");
}

TEST_F(InterceptorTest, FailedOpeningIsRecordedAndChangesNothing) {
  const std::string reason = "NetFilter driver service `ravizuv` is not installed";
  // With a reason set, the driver check fails before any opening is logged.
  hooks.driver_reason = reason;
  logging::CaptureSink capture;
  open(nf_settings, true);
  EXPECT_EQ(interceptor.kind(), Interceptor::Kind::Noop);
  EXPECT_EQ(state->control().lifecycle(), ClientLifecycle::Ready);
  EXPECT_FALSE(state->control().target_capture_applied());
  // A failed enable leaves the no-op back-end, the Ready lifecycle and applied=false, and logs no
  // "applied" line.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"driver_check", "update_failed enabled: " + reason}));
  EXPECT_EQ(hooks.kinds, std::vector{IoErrorKind::DriverNotInstalled}) << "the hook's kind reaches the report";
  EXPECT_FALSE(capture.contains("target process capture update applied"));
  EXPECT_FALSE(capture.contains("nf interceptor opening"));

  hooks.calls.clear();
  hooks.driver_reason.reset();
  // This time the driver check passes but the simulated SDK init call fails; its status text
  // reaches the hook through new_netfilter_interceptor's error.
  drv.fail(api::NfCall::kInit, api::kStatusRebootRequired);
  open(nf_settings, true);
  EXPECT_EQ(interceptor.kind(), Interceptor::Kind::Noop);
  EXPECT_EQ(hooks.calls.back(), "update_failed enabled: NetFilter SDK call failed: NF_STATUS_REBOOT_REQUIRED (-5)");
  EXPECT_EQ(state->control().lifecycle(), ClientLifecycle::Ready);
}

TEST_F(InterceptorTest, LifecycleMovesOnlyBetweenReadyAndIntercepting) {
  // From Preparing, enabling opens the proxy and logs "applied" but leaves the lifecycle alone.
  set_lifecycle(ClientLifecycle::Preparing);
  logging::CaptureSink capture;
  open(proxy_settings, true);
  EXPECT_EQ(interceptor.kind(), Interceptor::Kind::Proxy);
  EXPECT_EQ(state->control().lifecycle(), ClientLifecycle::Preparing);
  EXPECT_EQ(capture.find("target process capture update applied").size(), 1u);

  set_lifecycle(ClientLifecycle::Ready);
  // From Ready, disabling succeeds and stays Ready, since only Intercepting is moved back.
  open(proxy_settings, false);
  EXPECT_EQ(state->control().lifecycle(), ClientLifecycle::Ready);
  EXPECT_EQ(capture.find("target process capture update applied").size(), 2u);
}

TEST_F(InterceptorTest, ProxyRelaysForTheTrackedLoopbackSender) {
  logging::CaptureSink capture;
  open(proxy_settings, true);
  ASSERT_EQ(interceptor.kind(), Interceptor::Kind::Proxy);
  EXPECT_EQ(state->control().lifecycle(), ClientLifecycle::Intercepting);
  auto listening = capture.find("proxy interceptor listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].target, "tolv_service::interceptor::proxy");
  EXPECT_EQ(listening[0].field("listen_addr"), "127.0.0.1:0");
  EXPECT_EQ(listening[0].field("proxy_dest"), "127.0.0.1:27015");
  EXPECT_TRUE(capture.contains("proxy interceptor opening"));
  EXPECT_FALSE(capture.contains("proxy interceptor listening on non-loopback address; only loopback senders are relayed"));
  const util::SocketAddress proxy_addr = *interceptor.proxy()->local_address();

  Peer game(io);
  Peer other_port(io);
  // Before any datagram, a reply goes to the address the caller names.
  ASSERT_EQ(run(interceptor_inject(interceptor, util::SocketAddress{}, game.address(), text("early"))), true);
  auto early = game.receive();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->first, "early");
  EXPECT_EQ(early->second, proxy_addr);

  game.send_to(proxy_addr, text("ping"));
  auto packet = run(receive_next_packet(interceptor));
  ASSERT_TRUE(packet.has_value());
  // The captured packet has the game socket as local, the configured dest_addr as remote, and no
  // driver metadata.
  EXPECT_EQ(as_text(packet->data()), "ping");
  EXPECT_EQ(packet->local(), game.address());
  EXPECT_EQ(packet->remote(), proxy_settings.dest_addr);
  EXPECT_FALSE(packet->meta().has_value());
  game.send_to(proxy_addr, text("ping2"));
  ASSERT_TRUE(run(receive_next_packet(interceptor)).has_value());
  // Two datagrams from the same sender produce one "tracked" line.
  EXPECT_EQ(capture.find("proxy sender tracked").size(), 1u);
  EXPECT_EQ(capture.find("proxy sender tracked")[0].field("src"), game.address().to_string());

  // A second loopback port takes over as tracked sender. Its log line is held back because it
  // falls within the log interval, yet tracked_sender() already changed.
  other_port.send_to(proxy_addr, text("moved"));
  ASSERT_TRUE(run(receive_next_packet(interceptor)).has_value());
  EXPECT_EQ(capture.find("proxy sender tracked").size(), 1u) << "a change within the log interval is held back";
  EXPECT_EQ(*interceptor.proxy()->tracked_sender(), other_port.address());
  // Replies follow the tracked sender, whatever the caller names.
  ASSERT_EQ(run(interceptor_inject(interceptor, util::SocketAddress{}, game.address(), text("pong"))), true);
  auto pong = other_port.receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, "pong");
  EXPECT_TRUE(game.idle());
}

TEST_F(InterceptorTest, DisablingClosesTheProxyAndEnablingBindsANewOne) {
  open(proxy_settings, true);
  const util::SocketAddress first = *interceptor.proxy()->local_address();
  open(proxy_settings, false);
  EXPECT_EQ(interceptor.kind(), Interceptor::Kind::Noop);
  EXPECT_EQ(state->control().lifecycle(), ClientLifecycle::Ready);
  // The old port is free again: its socket was closed.
  udp::socket rebind(io);
  rebind.open(udp::v4());
  boost::system::error_code ec;
  rebind.bind(detail::to_endpoint(first), ec);
  EXPECT_FALSE(ec) << ec.message();
  rebind.close();

  logging::CaptureSink capture;
  open(proxy_settings, true);
  ASSERT_EQ(interceptor.kind(), Interceptor::Kind::Proxy);
  EXPECT_TRUE(capture.contains("proxy interceptor opening"));
  EXPECT_TRUE(capture.contains("proxy interceptor listening"));
  // The new proxy starts without a tracked sender.
  EXPECT_FALSE(interceptor.proxy()->tracked_sender().has_value());
}

TEST_F(InterceptorTest, ProxyBindFailureIsRecorded) {
  Peer holder(io);
  // The holder peer keeps this port bound, so the proxy's bind fails.
  proxy_settings.listen_addr = holder.address();  // already taken
  open(proxy_settings, true);
  EXPECT_EQ(interceptor.kind(), Interceptor::Kind::Noop);
  // The bind failure is the only hook call; the OS error code ends its text.
  ASSERT_EQ(hooks.calls.size(), 1u);
  EXPECT_TRUE(hooks.calls[0].starts_with("update_failed enabled: ")) << hooks.calls[0];
  EXPECT_TRUE(hooks.calls[0].ends_with("(os error 98)")) << hooks.calls[0];

  // An empty address list fails before any socket is tried.
  auto none = bind_udp_socket(io.get_executor(), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(none.error().display(), "could not resolve to any address");
}

TEST_F(InterceptorTest, ProxyDropsDatagramsTooLargeToCapture) {
  open(proxy_settings, true);
  const util::SocketAddress proxy_addr = *interceptor.proxy()->local_address();
  Peer game(io);
  logging::CaptureSink capture;
  // Few enough to stay within the socket's receive buffer.
  for (int i = 0; i < 20; ++i) game.send_to(proxy_addr, std::vector<std::uint8_t>(2049, 1));
  game.send_to(proxy_addr, std::vector<std::uint8_t>(2048, 2));
  // Every 2049-byte datagram is skipped and the first packet returned is the 2048-byte one.
  auto packet = run(receive_next_packet(interceptor));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->len(), 2048u);
  EXPECT_EQ(packet->data()[0], 2);
  auto warned = capture.find("proxy payload too large");
  // The warnings are rate-limited to one line per log interval; that line carries len 2049 and
  // burst 1.
  ASSERT_EQ(warned.size(), 1u) << "one line per log interval";
  EXPECT_EQ(warned[0].field("len"), "2049");
  EXPECT_EQ(warned[0].field("burst"), "1");
}

// A read takes two queued datagrams and keeps the second: both readers hand
// them on in order, each with its own sender, and a read that took one has
// seen the queue empty.
TEST_F(InterceptorTest, ProxyHandsOnQueuedDatagramsInOrderTwoAtATime) {
  open(proxy_settings, true);
  auto& proxy = *interceptor.proxy();
  const util::SocketAddress proxy_addr = *proxy.local_address();
  Peer game(io);
  Peer other_port(io);
  game.send_to(proxy_addr, text("a"));
  other_port.send_to(proxy_addr, text("bb"));
  game.send_to(proxy_addr, text("ccc"));
  other_port.send_to(proxy_addr, text("dddd"));
  game.send_to(proxy_addr, text("e"));

  // try_receive reports errors through the outer expected and an empty queue through an empty
  // inner optional; an error fails the test here.
  const auto next = [&] {
    auto got = proxy.try_receive();
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : std::nullopt;
  };
  auto a = next();
  ASSERT_TRUE(a);
  EXPECT_EQ(as_text(a->data()), "a");
  EXPECT_EQ(a->local(), game.address());
  // The first read took "a" and "bb" together, so it did not see the queue empty.
  EXPECT_FALSE(proxy.queue_seen_empty());
  auto b = next();
  ASSERT_TRUE(b);
  EXPECT_EQ(as_text(b->data()), "bb");
  EXPECT_EQ(b->local(), other_port.address());
  // The tracked sender follows each datagram handed on, here the second one.
  EXPECT_EQ(*proxy.tracked_sender(), other_port.address());
  EXPECT_EQ(as_text(next()->data()), "ccc");
  // The waiting reader takes the kept one first.
  auto d = run(receive_next_packet(interceptor));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(as_text(d->data()), "dddd");
  EXPECT_EQ(d->local(), other_port.address());
  auto e = next();
  ASSERT_TRUE(e);
  EXPECT_EQ(as_text(e->data()), "e");
  // The read that took only "e" saw the queue empty, and the next read returns nothing.
  EXPECT_TRUE(proxy.queue_seen_empty());
  EXPECT_FALSE(next());
}

TEST_F(InterceptorTest, NoopCapturesAndInjectsNothing) {
  EXPECT_EQ(interceptor.kind(), Interceptor::Kind::Noop);
  Peer game(io);
  // A no-op inject returns false and sends nothing.
  EXPECT_EQ(run(interceptor_inject(interceptor, util::SocketAddress{}, game.address(), text("x"))), false);
  EXPECT_TRUE(game.idle());

  auto enable = set_capture_enabled(interceptor, true);
  ASSERT_FALSE(enable.has_value());
  EXPECT_EQ(enable.error().kind(), IoErrorKind::NotConnected);
  EXPECT_EQ(enable.error().display(), "noop interceptor cannot enable capture");
  EXPECT_TRUE(set_capture_enabled(interceptor, false).has_value());
  EXPECT_TRUE(disable_capture(interceptor).has_value());

  // The receive stays pending: a short timer wins the race.
  using namespace asio::experimental::awaitable_operators;
  // The `||` operator cancels the loser; index 1 means the 20 ms timer won and the receive was
  // still pending.
  auto race = [this]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto winner = co_await (receive_next_packet(interceptor) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(run(race()), 1u);
}

TEST_F(InterceptorTest, DirectSendOutsideTheDriverUsesTheCallersSocket) {
  Peer server(io);
  Peer overlay(io);
  auto packet = CapturedPacket::build(text("direct"), util::SocketAddress::v4({127, 0, 0, 1}, 5555), server.address(),
                                      std::nullopt, CapturedPacket::Clock::now());
  ASSERT_TRUE(packet);

  // Each back-end here sends from the overlay socket, so the server sees the overlay's address as
  // source.
  auto check = [&](Interceptor& ic) {
    auto sent = run(interceptor_direct_send(ic, overlay.socket(), *packet));
    ASSERT_TRUE(sent.has_value());
    auto got = server.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "direct");
    EXPECT_EQ(got->second, overlay.address());
  };
  check(interceptor);  // no-op
  auto mock = open_mock_interceptor(io.get_executor(), 0);
  ASSERT_TRUE(mock.has_value());
  Interceptor mock_ic(std::move(*mock));
  check(mock_ic);
  // Opening the proxy replaces the no-op; its own socket is not used for direct sends.
  open(proxy_settings, true);
  check(interceptor);
}

TEST_F(InterceptorTest, MockReadsTheDestinationPrefix) {
  auto mock = open_mock_interceptor(io.get_executor(), 0);
  ASSERT_TRUE(mock.has_value());
  const util::SocketAddress mock_addr = *mock->local_address();
  EXPECT_TRUE(mock_addr.is_loopback_excluding_v4_mapped());
  interceptor = Interceptor(std::move(*mock));
  // A mock accepts enabling and a metadata refresh as successful no-ops.
  EXPECT_TRUE(set_capture_enabled(interceptor, true).has_value());
  EXPECT_TRUE(refresh_peer_metadata(interceptor, CapturedPacket()).has_value());

  struct Case {
    std::vector<std::uint8_t> datagram;
    util::SocketAddress remote;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {text("12345"), util::SocketAddress::v4({127, 0, 0, 1}, 27015), "12345"},
      {{10, 0, 0, 7, 0x69, 0x87}, util::SocketAddress::v4({10, 0, 0, 7}, 27015), ""},
      {{203, 0, 113, 9, 0x01, 0xBB, 'h', 'i'}, util::SocketAddress::v4({203, 0, 113, 9}, 443), "hi"},
  };
  Peer game(io);
  for (const Case& c : cases) {
    game.send_to(mock_addr, c.datagram);
    auto packet = run(receive_next_packet(interceptor));
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->remote(), c.remote);
    EXPECT_EQ(as_text(packet->data()), c.payload);
    EXPECT_EQ(packet->local(), game.address());
  }
  ASSERT_EQ(run(interceptor_inject(interceptor, util::SocketAddress{}, util::SocketAddress::v4({127, 0, 0, 1}, 9),
                                   text("back"))),
            true);
  auto reply = game.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, "back");
}

TEST_F(InterceptorTest, NetFilterDispatch) {
  open(nf_settings, true);
  ASSERT_EQ(interceptor.kind(), Interceptor::Kind::NetFilter);
  const auto game = drv.open_udp_endpoint(100, api::raw_address_v4({192, 168, 1, 2}, 27005));
  // A datagram from the tracked process's endpoint is captured through the driver callback.
  drv.send_datagram(game, api::raw_address_v4({10, 0, 0, 1}, 27015), text("captured"));
  auto packet = run(receive_next_packet(interceptor));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(as_text(packet->data()), "captured");

  Peer overlay(io);
  // The direct send is posted as a driver send, not written to the overlay socket.
  ASSERT_TRUE(run(interceptor_direct_send(interceptor, overlay.socket(), *packet)).has_value());
  EXPECT_EQ(drv.posted_sends().size(), 1u);
  EXPECT_TRUE(refresh_peer_metadata(interceptor, *packet).has_value());
  // The inject is posted to the driver as a receive for the game.
  EXPECT_EQ(run(interceptor_inject(interceptor, packet->remote(), packet->local(), text("reply"))), true);
  EXPECT_EQ(drv.posted_receives().size(), 1u);

  // After disabling, the handler is gone and direct send fails with NotConnected.
  ASSERT_TRUE(disable_capture(interceptor).has_value());
  auto sent = run(interceptor_direct_send(interceptor, overlay.socket(), *packet));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), IoErrorKind::NotConnected);
  EXPECT_EQ(sent.error().display(), "nf session not attached");

  // Capture off but the back-end kept: enabling opens a new one.
  open(nf_settings, true);
  EXPECT_TRUE(interceptor.netfilter()->capture_enabled());
}

TEST(AsioEndpoint, KeepsEveryPartOfTheAddress) {
  std::array<std::uint8_t, 16> v6_loopback{};
  v6_loopback[15] = 1;
  std::array<std::uint8_t, 16> link_local{0xfe, 0x80};
  link_local[15] = 1;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 127;
  mapped[15] = 1;

  // The round trip through an asio endpoint keeps each listed address: the v4-mapped form stays
  // IPv6, and the two link-local entries that differ only in their extra field stay distinct.
  for (const util::SocketAddress& address : {
           util::SocketAddress::v4({10, 0, 0, 1}, 27015),
           util::SocketAddress::v4({127, 3, 2, 1}, 1),
           util::SocketAddress::v6(v6_loopback, 80),
           util::SocketAddress::v6(link_local, 80, 0, 2),
           util::SocketAddress::v6(link_local, 80, 7, 2),
           util::SocketAddress::v6(mapped, 9),
       }) {
    EXPECT_EQ(detail::from_endpoint(detail::to_endpoint(address)), address) << address.to_string();
  }
}

}  // namespace
}  // namespace tolv::interceptor
