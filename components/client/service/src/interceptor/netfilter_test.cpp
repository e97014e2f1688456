/*
 * Tests for the packet-filter interceptor, run against a simulated driver that stands in for the
 * filter driver's callback thread and records every rule, send, receive and drop. A fixture resets
 * the driver, registers three processes and lets each test build an interceptor, open UDP
 * endpoints, push datagrams through the driver and drain the packet channel. The tests cover
 * target and mask derivation, enabling and disabling with replay, capture versus hand-back
 * decisions, option and size limits, sampled logging, full tables, injection and direct sends, and
 * how failures are swallowed when an interceptor is dropped.
 */
#include "interceptor/netfilter.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/nf_driver.hpp"

namespace tolv::interceptor {
namespace {

namespace api = nf_ffi::api;
using api::raw_address_v4;

// Process ids registered with the driver in the fixture; each test picks one to choose which image
// path an endpoint reports.
constexpr std::uint32_t kGamePid = 100;
// Its image name passes the driver's rule mask, but the interceptor's own last-path-component
// comparison rejects it, so its datagrams reach the handler and go back to the driver.
constexpr std::uint32_t kLookalikePid = 200;  // NOTCS2.EXE: matches "*cs2.exe", is not the target
// Checks that the target-name comparison ignores ASCII case: "CS2.EXE" still matches "cs2.exe".
constexpr std::uint32_t kUpperPid = 300;      // CS2.EXE: the target, other case

// The same game and server addresses in two forms: SocketAddress for what the interceptor reports,
// and the raw driver form for what the driver receives and posts.
const util::SocketAddress kGameLocal = util::SocketAddress::v4({192, 168, 1, 2}, 27005);
const util::SocketAddress kServer = util::SocketAddress::v4({10, 0, 0, 1}, 27015);
const api::RawAddress kGameLocalRaw = raw_address_v4({192, 168, 1, 2}, 27005);
const api::RawAddress kServerRaw = raw_address_v4({10, 0, 0, 1}, 27015);

// Payload of `n` identical bytes, used where only the length matters, such as the oversized and
// option-limit cases.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0xAB) { return std::vector<std::uint8_t>(n, fill); }
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// Collects the "count" field of each sampled log event, with "?" where it is missing, so a test
// can compare at which counter values a sampled line was written.
std::vector<std::string> counts(const std::vector<logging::CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.field("count").value_or("?"));
  return out;
}

class NetFilterTest : public ::testing::Test {
 protected:
  // The driver is a process-wide singleton, so every test starts by resetting it and registering
  // its processes again; otherwise rules, endpoints and failures from an earlier test would leak
  // in.
  NetFilterTest() : drv(api::SimulatedDriver::instance()) {
    drv.reset();
    drv.set_process(kGamePid, u"C:\\Games\\Counter-Strike\\cs2.exe");
    drv.set_process(kLookalikePid, u"C:\\Tools\\NOTCS2.EXE");
    drv.set_process(kUpperPid, u"D:\\CS2.EXE");
  }
  ~NetFilterTest() override {
    // The interceptor is destroyed before the driver reset, so its teardown (rule deletion,
    // replay, detach) runs against the same driver state it used.
    nf.reset();
    drv.reset();
  }

  // Builds an interceptor with capture on and keeps it in `nf`; a creation failure is reported
  // with its message and makes the dereference below invalid.
  NetFilterInterceptor& enable(std::string_view target = "cs2.exe") {
    auto created = new_netfilter_interceptor(target, true);
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().display());
    nf = std::move(*created);
    return *nf;
  }

  std::vector<CapturedPacket> drain() {
    // Waits until the driver's callback thread has handled every queued event, so try_recv sees
    // every packet the handler pushed and none arrives after the loop.
    drv.wait_idle();
    std::vector<CapturedPacket> out;
    while (auto p = nf->packet_receiver().try_recv()) out.push_back(std::move(*p));
    return out;
  }

  void send(std::uint64_t endpoint, std::span<const std::uint8_t> payload,
            const std::optional<std::vector<std::uint8_t>>& options = std::nullopt,
            api::RawAddress remote = kServerRaw) {
    drv.send_datagram(endpoint, remote, payload, options);
  }

  api::SimulatedDriver& drv;
  std::unique_ptr<NetFilterInterceptor> nf;
};

// Blank or whitespace-only targets are rejected as InvalidInput; a target without a leading "*"
// gets one for the mask, and a target with one keeps its mask unchanged.
TEST_F(NetFilterTest, ConstructionChecksTheTargetAndDerivesMaskAndName) {
  for (const char* blank : {"", "   ", "\t \n"}) {
    auto r = new_netfilter_interceptor(blank, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().display(), "NF target executable must not be empty");
  }

  logging::CaptureSink capture;
  auto plain = new_netfilter_interceptor("cs2.exe", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->process_mask(), "*cs2.exe");
  EXPECT_FALSE((*plain)->capture_enabled());
  // Creating with capture off attaches no driver session at all.
  EXPECT_FALSE(drv.attached());
  auto init = capture.find("nf interceptor initialized");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].field("target_exe"), "cs2.exe");
  EXPECT_EQ(init[0].field("interception_enabled"), "false");

  auto pathed = new_netfilter_interceptor("*C:\\Games\\cs2.exe", false);
  ASSERT_TRUE(pathed.has_value());
  EXPECT_EQ((*pathed)->process_mask(), "*C:\\Games\\cs2.exe");
  // The name strips all leading asterisks and keeps the part after the last separator, "\" or "/":
  // "**games/bin/cs2.exe" gives "cs2.exe".
  EXPECT_EQ(netfilter_target_name("*C:\\Games\\cs2.exe"), "cs2.exe");
  EXPECT_EQ(netfilter_target_name("**games/bin/cs2.exe"), "cs2.exe");
  EXPECT_EQ(netfilter_target_name("cs2.exe"), "cs2.exe");
}

// A session that added a rule and was freed without deleting it leaves the game's datagrams
// black-holed; enabling must delete that rule before installing its own.
TEST_F(NetFilterTest, EnableInstallsOneRuleAndClearsStaleOnes) {
  // A run that crashed left its rule behind: the game's traffic is lost.
  api::EventHandlerTable dummy{};
  ASSERT_EQ(api::nf_init("ravizuv", &dummy), api::kStatusSuccess);
  auto stale = nf_ffi::build_udp_rule("*cs2.exe");
  ASSERT_EQ(api::nf_addRuleEx(&*stale, 1), api::kStatusSuccess);
  api::nf_free();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  send(game, text("lost"));
  // One datagram lost to the leftover rule shows that the stale state is in effect before the
  // interceptor starts.
  EXPECT_EQ(drv.blackholed().size(), 1u);

  logging::CaptureSink capture;
  enable();
  EXPECT_TRUE(nf->capture_enabled());
  EXPECT_TRUE(nf->session_attached());
  EXPECT_EQ(drv.privilege_adjustments(), 1u);
  EXPECT_EQ(drv.option_thread_count(), 1u);
  EXPECT_EQ(drv.option_flags(), 12u);
  // Exactly one rule remains: the stale one was deleted and the new one added, with the "*cs2.exe"
  // mask.
  ASSERT_EQ(drv.rules().size(), 1u);
  EXPECT_EQ(api::rule_process_name(drv.rules()[0]), u"*cs2.exe");
  EXPECT_TRUE(capture.contains("nf session attached"));
  auto enabled = capture.find("nf interception enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].field("process_mask"), "*cs2.exe");

  // A second enable is a no-op: no extra rule and no second privilege adjustment.
  ASSERT_TRUE(nf->set_enabled(true).has_value());  // already on: nothing more
  EXPECT_EQ(drv.rules().size(), 1u);
  EXPECT_EQ(drv.privilege_adjustments(), 1u);

  send(game, text("now captured"));
  EXPECT_EQ(drain().size(), 1u);
}

// With capture already off, set_enabled(false) calls no driver function: the armed delete-rules
// failure is never hit and nothing is logged.
TEST_F(NetFilterTest, DisablingADisabledInterceptorCallsNothing) {
  auto created = new_netfilter_interceptor("cs2.exe", false);
  ASSERT_TRUE(created.has_value());
  drv.fail(api::NfCall::kDeleteRules, api::kStatusFail);
  logging::CaptureSink capture;
  EXPECT_TRUE((*created)->set_enabled(false).has_value());
  EXPECT_TRUE(capture.events().empty());
}

// Dropping an enabled interceptor deletes its rule and detaches without a warning; dropping a
// disabled one does nothing, even while delete-rules would fail.
TEST_F(NetFilterTest, DroppingReleasesTheCaptureOnlyWhenItIsOn) {
  {
    auto created = new_netfilter_interceptor("cs2.exe", true);
    ASSERT_TRUE(created.has_value());
    ASSERT_EQ(drv.rules().size(), 1u);
    logging::CaptureSink capture;
    created->reset();
    EXPECT_TRUE(drv.rules().empty());
    EXPECT_FALSE(drv.attached());
    EXPECT_FALSE(capture.contains("nf shutdown during drop failed"));
  }
  auto disabled = new_netfilter_interceptor("cs2.exe", false);
  ASSERT_TRUE(disabled.has_value());
  drv.fail(api::NfCall::kDeleteRules, api::kStatusFail);
  logging::CaptureSink capture;
  drop_netfilter_interceptor(**disabled);
  EXPECT_TRUE(capture.events().empty()) << "a disabled capture is left alone";
}

// A capture whose switch-off fails in each way a drop must swallow.
struct FailingCapture {
  // How set_enabled fails: an error value, a standard exception, or a thrown int that is not a
  // std::exception.
  enum class Way { Error, Exception, Foreign } way;
  bool enabled = true;
  // Counts set_enabled calls so the test can check that a disabled capture is never switched off.
  int disables = 0;
  bool capture_enabled() const { return enabled; }
  const std::string& target_exe() const { return exe; }
  std::expected<void, IoError> set_enabled(bool) {
    ++disables;
    if (way == Way::Exception) throw std::runtime_error("driver went away");
    if (way == Way::Foreign) throw 7;
    return std::unexpected(IoError(IoErrorKind::Other, "nf_deleteRules failed"));
  }
  std::string exe = "game.exe";
};

// Each failure kind is written as one WARN line with the error text and target and never escapes
// drop_netfilter_capture; a capture that is already off is not touched, even when its switch-off
// would throw.
TEST(NetFilterDrop, FailuresAreLoggedAndNeverLeaveTheDrop) {
  struct Case {
    FailingCapture::Way way;
    bool enabled;
    const char* error;  // null: nothing logged
  };
  const Case cases[] = {
      {FailingCapture::Way::Error, true, "nf_deleteRules failed"},
      {FailingCapture::Way::Exception, true, "driver went away"},
      {FailingCapture::Way::Foreign, true, "unknown exception"},
      {FailingCapture::Way::Exception, false, nullptr},
  };
  for (const auto& c : cases) {
    // Aggregate initialisation sets `way` and `enabled`; `disables` starts at zero.
    FailingCapture capture{c.way, c.enabled};
    logging::CaptureSink sink;
    drop_netfilter_capture(capture);
    const auto lines = sink.find("nf shutdown during drop failed");
    ASSERT_EQ(lines.size(), c.error ? 1u : 0u) << (c.error ? c.error : "disabled");
    EXPECT_EQ(capture.disables, c.enabled ? 1 : 0);
    if (c.error) {
      EXPECT_EQ(lines[0].level, logging::Level::kWarn);
      EXPECT_EQ(lines[0].target, "tolv_service::interceptor::netfilter");
      EXPECT_EQ(lines[0].field("error"), c.error);
      EXPECT_EQ(lines[0].field("target_exe"), "game.exe");
    }
  }
}

// Three endpoints on one host: the target, the target under another case, and the look-alike. Only
// the first two are captured, in send order.
TEST_F(NetFilterTest, CapturesTheTargetAndPassesOtherProcessesOn) {
  enable();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  const auto upper = drv.open_udp_endpoint(kUpperPid, raw_address_v4({192, 168, 1, 2}, 30000));
  const auto lookalike = drv.open_udp_endpoint(kLookalikePid, raw_address_v4({192, 168, 1, 2}, 40000));
  // Option bytes built with an arbitrary type value and a short body; they must travel with the
  // captured packet and with the datagram handed back.
  const auto opts = api::udp_options_bytes(0x5, text("ttl"));
  const auto before = CapturedPacket::Clock::now();
  send(game, text("hello"), opts);
  send(upper, text("upper"));
  send(lookalike, text("other"), opts);

  auto packets = drain();
  ASSERT_EQ(packets.size(), 2u);
  const CapturedPacket& p = packets[0];
  EXPECT_EQ(std::string(p.data().begin(), p.data().end()), "hello");
  EXPECT_EQ(p.len(), 5u);
  // The payload buffer holds zero after the datagram's length, and the options buffer after its
  // stored length.
  EXPECT_EQ(p.payload()[5], 0);
  EXPECT_EQ(p.local(), kGameLocal);
  EXPECT_EQ(p.remote(), kServer);
  EXPECT_GE(p.captured_at(), before);
  ASSERT_TRUE(p.meta().has_value());
  EXPECT_EQ(p.meta()->endpoint_id, game);
  // The peer metadata keeps the endpoint id, the raw remote address and the full option bytes,
  // header included, for later inject and direct sends.
  EXPECT_EQ(p.meta()->options_len, opts.size());
  EXPECT_TRUE(std::equal(opts.begin(), opts.end(), p.meta()->options.begin()));
  EXPECT_EQ(p.meta()->options[opts.size()], 0);
  EXPECT_EQ(p.meta()->remote_addr, kServerRaw);
  // The upper-case image path is captured too; its local port identifies which endpoint the packet
  // came from.
  EXPECT_EQ(packets[1].local(), util::SocketAddress::v4({192, 168, 1, 2}, 30000));

  // The look-alike went back to the driver unchanged, options included.
  auto posted = drv.posted_sends();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].endpoint_id, lookalike);
  EXPECT_EQ(posted[0].payload, text("other"));
  EXPECT_EQ(posted[0].options, opts);
  EXPECT_EQ(posted[0].remote, kServerRaw);
}

// A target endpoint sending to an IPv6 remote is dropped with one log line; an IPv6 endpoint of
// the game is not a target endpoint at all, so its datagram is handed back rather than dropped.
TEST_F(NetFilterTest, NonIpv4DatagramsOfTheTargetAreDropped) {
  enable();
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  const auto game_v6 = drv.open_udp_endpoint(kGamePid, api::raw_address_v6(v6, 27005), api::kAfInet6);
  logging::CaptureSink capture;
  send(game, text("to v6"), std::nullopt, api::raw_address_v6(v6, 27015));
  send(game_v6, text("from v6"));
  // Neither datagram reaches the channel.
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(capture.find("nf non-ipv4 udp dropped").size(), 1u);
  // An IPv6 socket of the game is not a target endpoint: handed back.
  ASSERT_EQ(drv.posted_sends().size(), 1u);
  EXPECT_EQ(drv.posted_sends()[0].endpoint_id, game_v6);
}

// The endpoint opens before any session exists, so its creation callback was never seen; the first
// datagram looks the endpoint up in the driver and stores it, and the second finds it in the
// table, which is why "recovered" is logged once.
TEST_F(NetFilterTest, EndpointCreatedBeforeTheRuleIsRecoveredOnItsFirstDatagram) {
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);  // no session yet
  enable();
  logging::CaptureSink capture;
  send(game, text("a"));
  send(game, text("b"));
  EXPECT_EQ(drain().size(), 2u);
  auto recovered = capture.find("nf target udp endpoint recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].level, logging::Level::kInfo);
  EXPECT_EQ(recovered[0].field("endpoint_id"), std::to_string(game));
  EXPECT_EQ(recovered[0].field("process_id"), "100");
  EXPECT_EQ(recovered[0].field("process_name"), "C:\\Games\\Counter-Strike\\cs2.exe");
  EXPECT_EQ(recovered[0].field("local"), "192.168.1.2:27005");
}

// When the driver cannot name the process or describe the endpoint, the datagram goes back to the
// driver instead of being dropped.
TEST_F(NetFilterTest, DriverLookupFailuresHandTheDatagramBack) {
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);  // not tracked yet
  enable();
  logging::CaptureSink capture;
  // A status of 0 makes the process-name lookup fail, as if the process had exited.
  drv.fail(api::NfCall::kGetProcessName, 0);  // the process is gone by the time we ask
  send(game, text("x"));
  drv.wait_idle();
  EXPECT_EQ(capture.find("nf endpoint process lookup failed").size(), 1u);
  drv.clear_failure(api::NfCall::kGetProcessName);

  drv.fail(api::NfCall::kGetUdpConnInfo, api::kStatusInvalidEndpointId);
  const auto other = drv.open_udp_endpoint(kLookalikePid, kGameLocalRaw);
  send(other, text("y"));
  drv.wait_idle();
  auto failed = capture.find("nf endpoint metadata lookup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "NetFilter SDK call failed: NF_STATUS_INVALID_ENDPOINT_ID (-2)");
  // One hand-back from each failed lookup, and neither datagram was captured.
  EXPECT_EQ(drv.posted_sends().size(), 2u);
  EXPECT_TRUE(drain().empty());
}

// The options buffer holds the header plus 248 option bytes (stored length 256); 249 option bytes
// do not fit, and a negative declared length is refused too. Both refused datagrams are handed
// back unchanged.
TEST_F(NetFilterTest, OptionsThatDoNotFitAreHandedBackUnchanged) {
  enable();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  logging::CaptureSink capture;
  const auto fits = api::udp_options_bytes(1, bytes(248));
  const auto too_big = api::udp_options_bytes(1, bytes(249));
  // An eight-byte option block whose length field, at offset 4, holds -1.
  std::vector<std::uint8_t> negative(8, 0);
  const std::int32_t minus_one = -1;
  std::memcpy(negative.data() + 4, &minus_one, 4);
  send(game, text("fits"), fits);
  send(game, text("big"), too_big);
  send(game, text("neg"), negative);

  auto packets = drain();
  ASSERT_EQ(packets.size(), 1u);
  // The stored length counts the header: 248 option bytes are stored as 256.
  EXPECT_EQ(packets[0].meta()->options_len, 256u);
  auto warned = capture.find("nf udp options too large");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("options_len"), "249");
  EXPECT_EQ(warned[0].field("copy_cap"), "256");
  auto posted = drv.posted_sends();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].payload, text("big"));
  EXPECT_EQ(posted[0].options, too_big);
  EXPECT_EQ(posted[1].payload, text("neg"));
  // The hand-back log after an options copy miss is sampled: two misses, one line.
  EXPECT_EQ(capture.find("nf post-send passed after options copy miss").size(), 1u);  // the first only
}

// 2048 bytes is the largest payload kept; a 2049-byte datagram is dropped with a WARN and is not
// handed back.
TEST_F(NetFilterTest, OversizedDatagramsAreDropped) {
  enable();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  logging::CaptureSink capture;
  send(game, bytes(2048));
  send(game, bytes(2049));
  auto packets = drain();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].len(), 2048u);
  auto dropped = capture.find("nf oversized udp dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, logging::Level::kWarn);
  EXPECT_EQ(dropped[0].field("len"), "2049");
  EXPECT_TRUE(drv.posted_sends().empty());
}

// Sends 3073 datagrams into a channel of 2048: the first 2048 are queued and the other 1025 are
// dropped and counted, never handed back.
TEST_F(NetFilterTest, FullChannelDropsWithSampledWarningsAndHandsNothingBack) {
  enable();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  logging::CaptureSink capture(logging::Level::kDebug);
  const auto payload = text("p");
  for (int i = 0; i < 2048 + 1025; ++i) send(game, payload);
  drv.wait_idle();

  // Captured lines are written at counts 1, 1024 and 2048; channel-full lines at 1 and 1024 of the
  // 1025 drops; outbound lines at 1 and each multiple of 1000.
  EXPECT_EQ(counts(capture.find("nf packet captured")), (std::vector<std::string>{"1", "1024", "2048"}));
  EXPECT_EQ(counts(capture.find("nf packet channel full")), (std::vector<std::string>{"1", "1024"}));
  EXPECT_EQ(counts(capture.find("nf outbound udp intercepted")),
            (std::vector<std::string>{"1", "1000", "2000", "3000"}));
  EXPECT_TRUE(drv.posted_sends().empty());
  // The channel still holds exactly its capacity once the sends stop.
  EXPECT_EQ(drain().size(), 2048u);
}

// Hand-backs of an untracked endpoint log at counts 1, 1024 and 2048, while every one of the 2048
// datagrams is still posted.
TEST_F(NetFilterTest, PassOnLogsAreSampled) {
  enable();
  const auto other = drv.open_udp_endpoint(kLookalikePid, kGameLocalRaw);
  logging::CaptureSink capture(logging::Level::kDebug);
  for (int i = 0; i < 2048; ++i) send(other, text("x"));
  drv.wait_idle();
  EXPECT_EQ(counts(capture.find("nf untracked endpoint post-send passed")),
            (std::vector<std::string>{"1", "1024", "2048"}));
  EXPECT_EQ(drv.posted_sends().size(), 2048u);
}

// A failing post-send on hand-back is logged with the driver's status text and is not retried.
TEST_F(NetFilterTest, FailedHandBackIsLogged) {
  enable();
  const auto other = drv.open_udp_endpoint(kLookalikePid, kGameLocalRaw);
  drv.fail(api::NfCall::kUdpPostSend, api::kStatusIoError);
  logging::CaptureSink capture;
  send(other, text("x"));
  drv.wait_idle();
  auto failed = capture.find("nf unknown endpoint post-send failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "NetFilter SDK call failed: NF_STATUS_IO_ERROR (-4)");
}

// Disabling posts each packet still waiting in the channel back to the driver in order, then
// deletes the rules and detaches; "replayed" counts the successful posts.
TEST_F(NetFilterTest, DisablingReplaysPendingPacketsAndDetaches) {
  enable();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  for (const char* p : {"one", "two", "three"}) send(game, text(p));
  drv.wait_idle();

  logging::CaptureSink capture;
  ASSERT_TRUE(nf->set_enabled(false).has_value());
  EXPECT_FALSE(nf->capture_enabled());
  EXPECT_FALSE(nf->session_attached());
  EXPECT_FALSE(drv.attached());
  EXPECT_TRUE(drv.rules().empty());
  auto posted = drv.posted_sends();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[2].payload, text("three"));
  EXPECT_EQ(posted[2].endpoint_id, game);
  EXPECT_EQ(posted[2].remote, kServerRaw);
  auto disabled = capture.find("nf interception disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].field("replayed"), "3");
  EXPECT_TRUE(capture.contains("nf session detached"));

  // Later datagrams of the game leave unfiltered.
  send(game, text("free"));
  EXPECT_EQ(drv.unfiltered().size(), 1u);
}

// Replay and rule deletion both fail, yet switching off still succeeds: each failed replay is
// logged with its destination, "replayed" stays 0, and the session is still released.
TEST_F(NetFilterTest, ReplayFailuresAreCountedOutAndDisablingStillCompletes) {
  enable();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  send(game, text("one"));
  send(game, text("two"));
  drv.wait_idle();
  drv.fail(api::NfCall::kUdpPostSend, api::kStatusIoError);
  drv.fail(api::NfCall::kDeleteRules, api::kStatusFail);
  logging::CaptureSink capture;
  ASSERT_TRUE(nf->set_enabled(false).has_value());
  auto replay = capture.find("nf pending packet replay failed");
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[0].field("dest_key"), "10.0.0.1:27015");
  EXPECT_EQ(replay[0].field("error"), "NetFilter SDK call failed: NF_STATUS_IO_ERROR (-4)");
  EXPECT_EQ(capture.find("nf interception disabled")[0].field("replayed"), "0");
  auto delete_failed = capture.find("nf delete rules failed");
  ASSERT_EQ(delete_failed.size(), 1u);
  EXPECT_EQ(delete_failed[0].field("error"), "NetFilter SDK call failed: NF_STATUS_FAIL (-1)");
  EXPECT_FALSE(drv.attached());
}

// Destroying the interceptor runs the same switch-off path: the pending packet is replayed, the
// rule removed and the session ended.
TEST_F(NetFilterTest, DroppingTheInterceptorDisablesCapture) {
  enable();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  send(game, text("pending"));
  drv.wait_idle();
  nf.reset();
  EXPECT_FALSE(drv.attached());
  EXPECT_TRUE(drv.rules().empty());
  EXPECT_EQ(drv.posted_sends().size(), 1u);
  EXPECT_FALSE(nf_ffi::nf_session_active());
}

// Inject needs the peer row stored by a captured datagram: before one exists it fails with
// NotFound; after one it posts the reply to that endpoint with the captured options.
TEST_F(NetFilterTest, InjectUsesTheCapturedPeerMetadata) {
  enable();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  const auto opts = api::udp_options_bytes(9, text("o"));

  logging::CaptureSink capture;
  auto missing = nf->nf_inject(text("reply"), kServer, kGameLocal);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().display(), "nf udp peer metadata missing");
  auto logged = capture.find("nf udp peer metadata missing");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("game_server_addr"), "10.0.0.1:27015");
  EXPECT_EQ(logged[0].field("game_client_addr"), "192.168.1.2:27005");

  send(game, text("request"), opts);
  auto packets = drain();
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_TRUE(nf->nf_inject(text("reply"), kServer, kGameLocal).has_value());
  auto received = drv.posted_receives();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].endpoint_id, game);
  EXPECT_EQ(received[0].remote, kServerRaw);
  EXPECT_EQ(received[0].payload, text("reply"));
  EXPECT_EQ(received[0].options, opts);

  // A direct send reposts the captured request with its options to the driver.
  ASSERT_TRUE(nf->direct_send(packets[0]).has_value());
  ASSERT_EQ(drv.posted_sends().size(), 1u);
  EXPECT_EQ(drv.posted_sends()[0].payload, text("request"));
  EXPECT_EQ(drv.posted_sends()[0].options, opts);

  // A driver failure in inject is an Other error that still carries the driver's status code.
  drv.fail(api::NfCall::kUdpPostReceive, api::kStatusIoError);
  auto failed = nf->nf_inject(text("reply"), kServer, kGameLocal);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(failed.error().display(), "NetFilter SDK call failed: NF_STATUS_IO_ERROR (-4)");
  ASSERT_TRUE(failed.error().netfilter().has_value());
  EXPECT_EQ(failed.error().netfilter()->status().code, -4);

  drv.clear_failure(api::NfCall::kUdpPostReceive);
  ASSERT_TRUE(nf->set_enabled(false).has_value());
  // Once capture is off, both inject and direct send are refused with NotConnected.
  for (auto result : {nf->nf_inject(text("late"), kServer, kGameLocal), nf->direct_send(packets[0])}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), IoErrorKind::NotConnected);
    EXPECT_EQ(result.error().display(), "nf session not attached");
  }
}

TEST_F(NetFilterTest, DirectSendNeedsMetadata) {
  enable();
  // A packet built without peer metadata cannot be sent on, because the endpoint id and options
  // come from that metadata.
  auto packet = CapturedPacket::build(text("x"), kGameLocal, kServer, std::nullopt, {});
  auto result = nf->nf_direct_send(*packet);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(result.error().display(), "nf direct send metadata missing");
}

// Endpoint a talks to two servers and b to one; closing a removes both of a's peer rows and leaves
// b's.
TEST_F(NetFilterTest, ClosingAnEndpointWipesExactlyItsPeerRows) {
  enable();
  const auto a = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  const util::SocketAddress b_local = util::SocketAddress::v4({192, 168, 1, 2}, 28000);
  const auto b = drv.open_udp_endpoint(kGamePid, raw_address_v4({192, 168, 1, 2}, 28000));
  const util::SocketAddress other_server = util::SocketAddress::v4({10, 0, 0, 2}, 27016);
  send(a, text("1"));
  send(a, text("2"), std::nullopt, raw_address_v4({10, 0, 0, 2}, 27016));
  send(b, text("3"));
  auto packets = drain();
  ASSERT_EQ(packets.size(), 3u);

  logging::CaptureSink capture(logging::Level::kDebug);
  drv.close_udp_endpoint(a);
  drv.wait_idle();
  auto wiped = capture.find("nf endpoint closed; udp peer rows wiped");
  ASSERT_EQ(wiped.size(), 1u);
  EXPECT_EQ(wiped[0].field("wiped"), "2");
  // Inject fails for both of a's servers and still works for b's local address.
  EXPECT_FALSE(nf->nf_inject(text("r"), kServer, kGameLocal).has_value());
  EXPECT_FALSE(nf->nf_inject(text("r"), other_server, kGameLocal).has_value());
  EXPECT_TRUE(nf->nf_inject(text("r"), kServer, b_local).has_value());

  // The endpoint is gone, so refreshing from its old packet stores nothing.
  ASSERT_TRUE(nf->refresh_udp_peer(packets[0]).has_value());
  EXPECT_TRUE(capture.contains("nf udp peer refresh skipped for closed endpoint"));
  EXPECT_FALSE(nf->nf_inject(text("r"), kServer, kGameLocal).has_value());
  // The open one refreshes its existing row: nothing new to report.
  ASSERT_TRUE(nf->refresh_udp_peer(packets[2]).has_value());
  EXPECT_FALSE(capture.contains("nf udp peer refreshed from captured packet"));
}

// Each failed enable leaves no session behind: a driver init failure fails creation, a rule-add
// failure detaches again, and a retry after clearing the failure succeeds.
TEST_F(NetFilterTest, EnableFailuresLeaveNoSession) {
  drv.fail(api::NfCall::kInit, api::kStatusRebootRequired);
  auto refused = new_netfilter_interceptor("cs2.exe", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(refused.error().display(), "NetFilter SDK call failed: NF_STATUS_REBOOT_REQUIRED (-5)");
  drv.clear_failure(api::NfCall::kInit);

  auto created = new_netfilter_interceptor("cs2.exe", false);
  ASSERT_TRUE(created.has_value());
  nf = std::move(*created);
  drv.fail(api::NfCall::kAddRule, api::kStatusIoError);
  auto no_rule = nf->set_enabled(true);
  ASSERT_FALSE(no_rule.has_value());
  EXPECT_EQ(no_rule.error().display(), "NetFilter SDK call failed: NF_STATUS_IO_ERROR (-4)");
  EXPECT_FALSE(nf->session_attached());
  EXPECT_FALSE(drv.attached());

  drv.clear_failure(api::NfCall::kAddRule);
  EXPECT_TRUE(nf->set_enabled(true).has_value());  // may be enabled again later

  // A 300-character target gives a mask longer than the rule's process-name field, so enabling
  // fails before any session stays attached.
  auto long_mask = new_netfilter_interceptor(std::string(300, 'x'), false);
  ASSERT_TRUE(long_mask.has_value());
  // The other interceptor is released first, so the attached check below reflects only the
  // long-mask attempt.
  nf.reset();
  auto too_long = (*long_mask)->set_enabled(true);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().display(), "process name mask is too long for NF_RULE_EX.processName");
  EXPECT_FALSE(drv.attached());
}

// Opens one more target endpoint than the table holds; the table-full warning is logged once.
TEST_F(NetFilterTest, FullEndpointTableWarnsSampled) {
  enable();
  logging::CaptureSink capture;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i <= kEndpointTableCapacity; ++i) {
    last = drv.open_udp_endpoint(kGamePid, raw_address_v4({192, 168, 1, 2}, static_cast<std::uint16_t>(i + 1)));
  }
  drv.wait_idle();
  EXPECT_EQ(counts(capture.find("nf endpoint table full")), std::vector<std::string>{"1"});
  // Its datagrams are still captured; each one repeats the driver lookup.
  send(last, text("a"));
  send(last, text("b"));
  EXPECT_EQ(drain().size(), 2u);
  EXPECT_EQ(capture.find("nf target udp endpoint recovered").size(), 2u);
  EXPECT_EQ(capture.find("nf endpoint table full").size(), 1u);
}

// Sends to one more distinct server than the peer table holds; every datagram is still captured,
// but the last server has no row to inject through.
TEST_F(NetFilterTest, FullPeerTableKeepsCapturingButCannotInject) {
  enable();
  const auto game = drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  logging::CaptureSink capture;
  std::size_t captured = 0;
  auto server = [](std::size_t i) { return static_cast<std::uint16_t>(1000 + i); };
  for (std::size_t i = 0; i <= kUdpPeerTableCapacity; ++i) {
    send(game, text("x"), std::nullopt, raw_address_v4({10, 1, 0, 1}, server(i)));
    // Draining every 1024 sends keeps the 2048-slot channel from filling, so no datagram is lost
    // to a full channel.
    if (i % 1024 == 0) captured += drain().size();
  }
  captured += drain().size();
  EXPECT_EQ(captured, kUdpPeerTableCapacity + 1);
  EXPECT_EQ(counts(capture.find("nf udp peer table full")), std::vector<std::string>{"1"});
  const util::SocketAddress last_server = util::SocketAddress::v4({10, 1, 0, 1}, server(kUdpPeerTableCapacity));
  auto inject = nf->nf_inject(text("r"), last_server, kGameLocal);
  ASSERT_FALSE(inject.has_value());
  EXPECT_EQ(inject.error().display(), "nf udp peer metadata missing");
  // The first server's row was stored before the table filled, so injecting to it still works.
  EXPECT_TRUE(nf->nf_inject(text("r"), util::SocketAddress::v4({10, 1, 0, 1}, server(0)), kGameLocal).has_value());
}

// Opening a non-target endpoint logs a trace line with its image path, and opening the game's
// endpoint logs one "tracked" line.
TEST_F(NetFilterTest, IgnoredEndpointsAreTraced) {
  enable();
  logging::CaptureSink capture;
  drv.open_udp_endpoint(kLookalikePid, kGameLocalRaw);
  drv.open_udp_endpoint(kGamePid, kGameLocalRaw);
  drv.wait_idle();
  auto ignored = capture.find("nf endpoint ignored");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].level, logging::Level::kTrace);
  EXPECT_EQ(ignored[0].field("process_name"), "C:\\Tools\\NOTCS2.EXE");
  EXPECT_EQ(capture.find("nf target udp endpoint tracked").size(), 1u);
}

}  // namespace
}  // namespace tolv::interceptor
