/*
 * Drives the simulated packet-filter driver through the nfapi functions, with a client table whose
 * entries each append a line to the global record `g_seen` and note the calling thread and its
 * name. Tests compare that ordered record with an exact list and check that callbacks ran on the
 * driver's own thread. The fixture resets the process-wide driver before and after each test,
 * since the driver and `g_seen` outlive a single test. Tests keep the order the driver expects:
 * processes, nf_init, rules, endpoints and sends, then wait_idle before results are read.
 */
#include "platform/nf_driver.hpp"

#include <pthread.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::platform::nfapi {
namespace {

// What the test client's table saw, in order.
struct Seen {
  // Guards every field: callbacks write from the driver's callback thread while the test thread
  // reads.
  std::mutex mu;
  std::vector<std::string> events;
  // Overwritten by each record, so after nf_free both fields describe the thread that ran
  // thread_end.
  std::thread::id callback_thread;
  std::string callback_thread_name;
};
// Global because the table holds plain function pointers, and capture-less lambdas cannot reach a
// fixture.
Seen g_seen;

void record(std::string event) {
  std::lock_guard lk(g_seen.mu);
  g_seen.callback_thread = std::this_thread::get_id();
  // 16 bytes hold Linux's 15-byte thread name plus its terminator; "tolv-nf-driver" is 14.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_seen.callback_thread_name = name;
  g_seen.events.push_back(std::move(event));
}

EventHandlerTable recording_table() {
  // Value-initialised, so every entry not set below stays null.
  EventHandlerTable t{};
  t.thread_start = [] { record("thread_start"); };
  t.thread_end = [] { record("thread_end"); };
  t.udp_created = [](std::uint64_t id, const UdpConnInfo* info) {
    record("created " + std::to_string(id) + " pid " + std::to_string(info->process_id));
  };
  t.udp_closed = [](std::uint64_t id, const UdpConnInfo*) { record("closed " + std::to_string(id)); };
  t.udp_send = [](std::uint64_t id, const std::uint8_t* remote, const char* buf, std::int32_t len,
                  const UdpOptions* options) {
    // The port is big-endian in bytes 2 and 3: kServer's 27015 is 0x69 0x87, and (0x69 << 8) |
    // 0x87 = 27015. " opts" marks a non-null options pointer.
    record("send " + std::to_string(id) + " port " + std::to_string((remote[2] << 8) | remote[3]) + " " +
           std::string(buf, static_cast<std::size_t>(len)) + (options ? " opts" : ""));
  };
  return t;
}

// An outbound UDP rule that hands matching datagrams to udp_send; fields left zero match anything.
RuleEx filter_rule(std::u16string_view mask) {
  RuleEx rule{};
  rule.protocol = kProtocolUdp;
  rule.direction = kDirectionOut;
  rule.filtering_flag = kFilteringFlagFilter;
  set_rule_process_name(rule, mask);
  return rule;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const RawAddress kLocal = raw_address_v4({192, 168, 1, 2}, 27005);
const RawAddress kServer = raw_address_v4({10, 0, 0, 1}, 27015);

class SimulatedDriverTest : public ::testing::Test {
 protected:
  // The reset comes before the clear, so a thread_end from a client a previous test left attached
  // does not land in this test's record.
  SimulatedDriverTest() : drv(SimulatedDriver::instance()) {
    drv.reset();
    std::lock_guard lk(g_seen.mu);
    g_seen.events.clear();
  }
  // Detaches before the member `table` is destroyed, since an attached driver holds its address.
  ~SimulatedDriverTest() override { drv.reset(); }

  std::vector<std::string> seen() {
    std::lock_guard lk(g_seen.mu);
    return g_seen.events;
  }

  SimulatedDriver& drv;
  EventHandlerTable table = recording_table();
};

// The mask "*cs2.exe" matches "C:\Tools\NOTCS2.EXE" too, because case is ignored and "*" covers
// "NOT". Only "other.exe" escapes the rule. Ids 1 to 3 rely on reset restarting endpoint
// numbering.
TEST_F(SimulatedDriverTest, FilteredDatagramsReachTheCallbackThreadInOrder) {
  drv.set_process(7, u"C:\\Games\\cs2.exe");
  drv.set_process(8, u"C:\\Tools\\NOTCS2.EXE");
  drv.set_process(9, u"C:\\Tools\\other.exe");
  ASSERT_EQ(nf_init("ravizuv", &table), kStatusSuccess);
  RuleEx rule = filter_rule(u"*cs2.exe");
  ASSERT_EQ(nf_addRuleEx(&rule, 1), kStatusSuccess);

  const auto game = drv.open_udp_endpoint(7, kLocal);
  const auto lookalike = drv.open_udp_endpoint(8, kLocal);
  const auto other = drv.open_udp_endpoint(9, kLocal);
  drv.send_datagram(game, kServer, bytes("a"));
  drv.send_datagram(lookalike, kServer, bytes("b"), udp_options_bytes(0, bytes("xy")));
  drv.send_datagram(other, kServer, bytes("c"));
  // Delivery is asynchronous on the callback thread, so the record is read only after this
  // returns.
  drv.wait_idle();

  EXPECT_EQ(seen(), (std::vector<std::string>{"thread_start", "created 1 pid 7", "created 2 pid 8",
                                              "created 3 pid 9", "send 1 port 27015 a",
                                              "send 2 port 27015 b opts"}));
  EXPECT_EQ(drv.filtered_count(), 2u);
  ASSERT_EQ(drv.unfiltered().size(), 1u);
  EXPECT_EQ(drv.unfiltered()[0].endpoint_id, other);

  nf_free();
  // nf_free returns only after thread_end has run, so no wait is needed before this check.
  EXPECT_EQ(seen().back(), "thread_end");
  std::lock_guard lk(g_seen.mu);
  EXPECT_NE(g_seen.callback_thread, std::this_thread::get_id());
  // Its own name, not the attaching thread's.
  EXPECT_EQ(g_seen.callback_thread_name, kCallbackThreadName);
}

// nf_free leaves the rule in place. A matching datagram sent while detached is counted as
// blackholed at once, with no wait_idle, and does not leave unfiltered.
TEST_F(SimulatedDriverTest, RulesOutliveTheSessionAndBlackholeMatchingTraffic) {
  drv.set_process(7, u"C:\\Games\\cs2.exe");
  ASSERT_EQ(nf_init("ravizuv", &table), kStatusSuccess);
  RuleEx rule = filter_rule(u"*cs2.exe");
  ASSERT_EQ(nf_addRuleEx(&rule, 1), kStatusSuccess);
  nf_free();  // a client that ends without deleting its rule

  const auto game = drv.open_udp_endpoint(7, kLocal);
  drv.send_datagram(game, kServer, bytes("lost"));
  EXPECT_EQ(drv.blackholed().size(), 1u);
  EXPECT_TRUE(drv.unfiltered().empty());
  EXPECT_EQ(drv.rules().size(), 1u);

  // A fresh session deletes the leftover rule; after that the same endpoint's datagram passes
  // unfiltered even with no client attached.
  ASSERT_EQ(nf_init("ravizuv", &table), kStatusSuccess);
  EXPECT_EQ(nf_deleteRules(), kStatusSuccess);
  nf_free();
  drv.send_datagram(game, kServer, bytes("free"));
  EXPECT_EQ(drv.unfiltered().size(), 1u);
}

TEST_F(SimulatedDriverTest, PostedSendsAndReceivesAreRecorded) {
  // Before nf_init, posting is refused with kStatusNotInitialized.
  EXPECT_EQ(nf_udpPostSend(1, kServer.data(), "x", 1, nullptr), kStatusNotInitialized);
  ASSERT_EQ(nf_init("ravizuv", &table), kStatusSuccess);
  const auto ep = drv.open_udp_endpoint(7, kLocal);
  const auto options = udp_options_bytes(3, bytes("opt"));
  // The options pointer addresses the header bytes followed by the option bytes. The recorded copy
  // is compared with the whole udp_options_bytes result.
  EXPECT_EQ(nf_udpPostSend(ep, kServer.data(), "out", 3, reinterpret_cast<const UdpOptions*>(options.data())),
            kStatusSuccess);
  EXPECT_EQ(nf_udpPostReceive(ep, kServer.data(), "in", 2, nullptr), kStatusSuccess);
  // An id that was never opened gives kStatusInvalidEndpointId.
  EXPECT_EQ(nf_udpPostSend(ep + 100, kServer.data(), "x", 1, nullptr), kStatusInvalidEndpointId);

  ASSERT_EQ(drv.posted_sends().size(), 1u);
  EXPECT_EQ(drv.posted_sends()[0].payload, bytes("out"));
  EXPECT_EQ(drv.posted_sends()[0].options, options);
  EXPECT_EQ(drv.posted_sends()[0].remote, kServer);
  ASSERT_EQ(drv.posted_receives().size(), 1u);
  EXPECT_EQ(drv.posted_receives()[0].payload, bytes("in"));
  EXPECT_FALSE(drv.posted_receives()[0].options.has_value());

  // The forced result holds for later calls; nf_last_error reports `os_error` on the calling
  // thread.
  drv.fail(NfCall::kUdpPostSend, kStatusIoError, 121);
  EXPECT_EQ(nf_udpPostSend(ep, kServer.data(), "x", 1, nullptr), kStatusIoError);
  EXPECT_EQ(nf_last_error(), 121u);
}

// Four refusals in turn: a forced failure, a wrong driver name, a stopped service, and a second
// nf_init while attached.
TEST_F(SimulatedDriverTest, InitRefusals) {
  drv.fail(NfCall::kInit, kStatusRebootRequired, 3010);
  EXPECT_EQ(nf_init("ravizuv", &table), kStatusRebootRequired);
  EXPECT_EQ(nf_last_error(), 3010u);
  drv.clear_failure(NfCall::kInit);

  EXPECT_EQ(nf_init("other", &table), kStatusFail);
  drv.set_service(DriverServiceState{true, false});
  EXPECT_EQ(nf_init("ravizuv", &table), kStatusFail);
  EXPECT_FALSE(drv.attached());

  drv.set_service(DriverServiceState{});
  ASSERT_EQ(nf_init("ravizuv", &table), kStatusSuccess);
  // The second nf_init fails but leaves the first session attached under its name.
  EXPECT_EQ(nf_init("ravizuv", &table), kStatusFail);
  EXPECT_EQ(drv.attached_driver_name(), "ravizuv");

  drv.set_service(std::nullopt);
  EXPECT_FALSE(drv.query_service("ravizuv").has_value());
}

TEST(SimulatedDriverService, TheEnvironmentDescribesTheService) {
  struct Case {
    std::optional<std::string_view> setting;
    std::optional<DriverServiceState> service;
  };
  // The settings match exactly and with case: "ABSENT" and "" fall through to an installed,
  // running driver.
  const Case cases[] = {
      {std::nullopt, DriverServiceState{true, true}},
      {"absent", std::nullopt},
      {"stopped", DriverServiceState{true, false}},
      {"user-mode", DriverServiceState{false, true}},
      {"ABSENT", DriverServiceState{true, true}},
      {"", DriverServiceState{true, true}},
  };
  for (const auto& c : cases) {
    const auto got = driver_service_from_setting(c.setting);
    // Streaming the setting names the case that failed.
    ASSERT_EQ(got.has_value(), c.service.has_value()) << c.setting.value_or("(unset)");
    if (got) {
      EXPECT_EQ(got->kernel_driver, c.service->kernel_driver);
      EXPECT_EQ(got->running, c.service->running);
    }
  }
}

// The buffer is pre-filled with '#' so that a missing terminator cannot pass unseen. A path of
// exactly kProcessNameUnits units fills the buffer with no terminator.
TEST_F(SimulatedDriverTest, ProcessNameIsTerminatedOnlyWhenItFits) {
  drv.set_process(1, u"C:\\a.exe");
  drv.set_process(2, std::u16string(kProcessNameUnits, u'x'));
  std::array<char16_t, kProcessNameUnits> buf;
  buf.fill(u'#');
  ASSERT_NE(nf_getProcessNameFromKernel(1, buf.data(), kProcessNameUnits), 0);
  // Building a u16string from the buffer pointer relies on the terminator written for the shorter
  // path.
  EXPECT_EQ(std::u16string(buf.data()), u"C:\\a.exe");
  buf.fill(u'#');
  ASSERT_NE(nf_getProcessNameFromKernel(2, buf.data(), kProcessNameUnits), 0);
  EXPECT_EQ(buf.back(), u'x');
  // An unknown process id gives 0.
  EXPECT_EQ(nf_getProcessNameFromKernel(3, buf.data(), kProcessNameUnits), 0);
}

TEST_F(SimulatedDriverTest, ConnInfoDescribesTheEndpoint) {
  ASSERT_EQ(nf_init("ravizuv", &table), kStatusSuccess);
  const auto ep = drv.open_udp_endpoint(7, kLocal);
  UdpConnInfo info{};
  ASSERT_EQ(nf_getUDPConnInfo(ep, &info), kStatusSuccess);
  EXPECT_EQ(info.process_id, 7u);
  EXPECT_EQ(info.ip_family, kAfInet);
  // The endpoint's whole 28-byte raw address comes back in local_address.
  EXPECT_EQ(std::memcmp(info.local_address, kLocal.data(), kRawAddressSize), 0);
  drv.close_udp_endpoint(ep);
  EXPECT_EQ(nf_getUDPConnInfo(ep, &info), kStatusInvalidEndpointId);
}

// The family word is copied out because it is in host order. Port 0x1234 is stored big-endian as
// 0x12 0x34, and the IPv4 bytes sit at 4 to 7.
TEST_F(SimulatedDriverTest, RawAddressLayout) {
  const auto v4 = raw_address_v4({1, 2, 3, 4}, 0x1234);
  std::uint16_t family;
  std::memcpy(&family, v4.data(), 2);
  EXPECT_EQ(family, kAfInet);
  EXPECT_EQ(v4[2], 0x12);
  EXPECT_EQ(v4[3], 0x34);
  EXPECT_EQ(v4[4], 1);
  EXPECT_EQ(v4[7], 4);

  std::array<std::uint8_t, 16> a{};
  a[15] = 1;
  // IPv6: flow info 0x01020304 goes big-endian into bytes 4 to 7, and the address into 8 to 23, so
  // its last byte is byte 23. Scope id 9 is in host order at 24.
  const auto v6 = raw_address_v6(a, 80, 0x01020304, 9);
  std::memcpy(&family, v6.data(), 2);
  EXPECT_EQ(family, kAfInet6);
  EXPECT_EQ(v6[4], 1);
  EXPECT_EQ(v6[7], 4);
  EXPECT_EQ(v6[23], 1);
  std::uint32_t scope;
  std::memcpy(&scope, v6.data() + 24, 4);
  EXPECT_EQ(scope, 9u);
}

}  // namespace
}  // namespace tolv::platform::nfapi
