/*
 * Tests the packet-filter binding against the process-wide simulated driver: status names and
 * error texts, opening and ending the one session, refusal of a second session, log events for
 * failed library calls, the UDP rule record and its mask limit, the trampolines' argument checks,
 * the callback table, process-name lookups and text conversions. The session and handler slot are
 * process state that every test shares, so the fixture resets the simulated driver before and
 * after each test and ends any session a test left open; without that, the next test's open would
 * fail with AlreadyInitialized.
 */
#include "nf_ffi/nf_ffi.hpp"

#include <pthread.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/nf_driver.hpp"

namespace tolv::nf_ffi {
namespace {

// Keeps one line of text per handled call. The mutex is needed because the library's callback
// thread appends while the test thread reads through seen().
class RecordingHandler : public NfEventHandler {
 public:
  void udp_created(std::uint64_t id, const api::UdpConnInfo& info) override {
    add("created " + std::to_string(id) + " pid " + std::to_string(info.process_id));
  }
  void udp_send(const DatagramEvent& e) override {
    add("send " + std::to_string(e.endpoint_id) + " " +
        std::string(reinterpret_cast<const char*>(e.payload), e.len) + " port " +
        std::to_string((e.remote[2] << 8) | e.remote[3]) + (e.options ? " opts" : ""));
  }
  void udp_receive(const DatagramEvent& e) override { add("receive " + std::to_string(e.endpoint_id)); }
  void udp_can_send(std::uint64_t id) override { add("can_send " + std::to_string(id)); }

  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// sigaltstack with a null new stack only queries the current one. An alternate stack is in place
// when SS_DISABLE is clear; a failed query counts as no stack.
bool has_signal_stack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// Where each of its operations ran: "<operation> <thread name> <signal stack or none>".
class ThreadRecordingHandler : public NfEventHandler {
 public:
  void thread_start() override { where("thread_start"); }
  void thread_end() override { where("thread_end"); }
  void udp_send(const DatagramEvent&) override { where("send"); }

  std::vector<std::string> places() {
    std::lock_guard lk(mu_);
    return places_;
  }

 private:
  // pthread_getname_np needs room for 16 bytes, the Linux limit on thread names including the
  // terminating NUL. Each line records the thread's name and whether it has a signal stack at that
  // moment.
  void where(std::string operation) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lk(mu_);
    places_.push_back(operation + " " + name + (has_signal_stack() ? " signal stack" : " none"));
  }
  std::mutex mu_;
  std::vector<std::string> places_;
};

const api::RawAddress kServer = api::raw_address_v4({10, 0, 0, 1}, 27015);
const api::RawAddress kLocal = api::raw_address_v4({192, 168, 1, 2}, 27005);

class NfFfiTest : public ::testing::Test {
 protected:
  // SimulatedDriver is one instance for the whole process, so each test must start from a reset
  // driver.
  NfFfiTest() : drv(api::SimulatedDriver::instance()) { drv.reset(); }
  ~NfFfiTest() override {
    // Ends a session a failed assertion left open, so that the next test can open its own.
    if (nf_session_active()) nf_session_free();
    drv.reset();
  }

  // Opens a session with the same name, thread count and flags the service uses.
  std::expected<void, NetFilterError> open(std::shared_ptr<NfEventHandler> handler) {
    return nf_session_init(kDriverName, std::move(handler), kCallbackThreadCount, kSessionOptionFlags);
  }

  api::SimulatedDriver& drv;
};

TEST(NfStatus, NamesAndTexts) {
  struct Case {
    std::int32_t code;
    std::string_view text;
  };
  // Codes -5 to 0 have names. Any other code, on either side of that range such as 7 or -6, is
  // named NF_STATUS_UNKNOWN, and its number is still shown.
  for (const Case& c : {Case{0, "NF_STATUS_SUCCESS (0)"}, Case{-1, "NF_STATUS_FAIL (-1)"},
                        Case{-2, "NF_STATUS_INVALID_ENDPOINT_ID (-2)"}, Case{-3, "NF_STATUS_NOT_INITIALIZED (-3)"},
                        Case{-4, "NF_STATUS_IO_ERROR (-4)"}, Case{-5, "NF_STATUS_REBOOT_REQUIRED (-5)"},
                        Case{7, "NF_STATUS_UNKNOWN (7)"}, Case{-6, "NF_STATUS_UNKNOWN (-6)"}}) {
    EXPECT_EQ(Status{c.code}.text(), c.text);
  }
  EXPECT_EQ(NetFilterError::status(Status{-5}).display(),
            "NetFilter SDK call failed: NF_STATUS_REBOOT_REQUIRED (-5)");
  EXPECT_EQ(NetFilterError::already_initialized().display(),
            "NetFilter session is already initialized in this process");
  EXPECT_EQ(NetFilterError::process_name_too_long().display(),
            "process name mask is too long for NF_RULE_EX.processName");
  EXPECT_EQ(NetFilterError::interior_nul(2, "ab").display(), "string contains an interior NUL byte");
  EXPECT_EQ(NetFilterError::status(Status{-1}).debug_name(), "Status");
}

TEST_F(NfFfiTest, SessionDeliversFilteredDatagramsToTheHandler) {
  // The rule below matches on the image path, so process 7 must have one before its endpoint
  // opens.
  drv.set_process(7, u"C:\\Games\\cs2.exe");
  auto handler = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(open(handler).has_value());
  EXPECT_EQ(drv.option_thread_count(), 1u);
  // Shows that the flags open() passes reach the library as 12.
  EXPECT_EQ(drv.option_flags(), 12u);
  EXPECT_EQ(drv.attached_driver_name(), "ravizuv");

  auto rule = build_udp_rule("*cs2.exe");
  ASSERT_TRUE(rule.has_value());
  ASSERT_TRUE(nf_add_rule(*rule, true).has_value());
  const auto ep = drv.open_udp_endpoint(7, kLocal);
  const std::string payload = "hello";
  drv.send_datagram(ep, kServer, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  drv.wait_idle();
  // wait_idle lets the callback thread deliver both events before they are read. Endpoint id 1 is
  // the first one the simulated driver hands out.
  EXPECT_EQ(handler->seen(), (std::vector<std::string>{"created 1 pid 7", "send 1 hello port 27015"}));

  nf_session_free();
  EXPECT_FALSE(nf_session_active());
  EXPECT_FALSE(drv.attached());
  // With the slot emptied by nf_session_free, a direct trampoline call reaches no handler, so the
  // count stays at 2.
  on_udp_can_send(1);  // no handler registered any more
  EXPECT_EQ(handler->seen().size(), 2u);
}

// Checks that the thread-start, send and thread-end operations all run on the library's named
// callback thread, each with a signal stack already installed.
TEST_F(NfFfiTest, TheCallbackThreadRunsTheHandlerNamedAndWithASignalStack) {
  drv.set_process(7, u"C:\\Games\\cs2.exe");
  auto handler = std::make_shared<ThreadRecordingHandler>();
  ASSERT_TRUE(open(handler).has_value());
  ASSERT_TRUE(nf_add_rule(*build_udp_rule("*cs2.exe"), true).has_value());
  const auto ep = drv.open_udp_endpoint(7, kLocal);
  const std::uint8_t payload[] = {1};
  drv.send_datagram(ep, kServer, payload);
  drv.wait_idle();
  nf_session_free();
  const std::string thread = std::string(" ") + api::kCallbackThreadName + " signal stack";
  EXPECT_EQ(handler->places(),
            (std::vector<std::string>{"thread_start" + thread, "send" + thread, "thread_end" + thread}));
}

// on_thread_start must install a signal stack, and on_thread_end must restore the thread's earlier
// state rather than always remove it, because a sanitizer stack may already be there.
TEST(NfThreadTrampolines, TheSignalStackLastsFromThreadStartToThreadEnd) {
  std::thread([] {
    // A sanitizer's own, in those builds, stays the thread's throughout.
    const bool preset = has_signal_stack();
    on_thread_start();
    EXPECT_TRUE(has_signal_stack());
    on_thread_end();
    EXPECT_EQ(has_signal_stack(), preset);
  }).join();
}

TEST_F(NfFfiTest, SecondSessionIsRefusedAndTheFirstHandlerStays) {
  auto first = std::make_shared<RecordingHandler>();
  auto second = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(open(first).has_value());
  auto again = open(second);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), NetFilterError::Kind::AlreadyInitialized);
  // A use count of 1 shows that the refused call kept no reference to the second handler.
  EXPECT_EQ(second.use_count(), 1);  // released

  // Trampoline calls still reach the first handler after the refused second open.
  on_udp_can_send(9);
  EXPECT_EQ(first->seen(), std::vector<std::string>{"can_send 9"});
  EXPECT_TRUE(second->seen().empty());
}

TEST_F(NfFfiTest, InitFailureIsLoggedAndLeavesNoSession) {
  logging::CaptureSink capture;
  // Makes the library's init call return NF_STATUS_REBOOT_REQUIRED (-5) together with Win32 error
  // 3010, which appears in the log fields below.
  drv.fail(api::NfCall::kInit, api::kStatusRebootRequired, 3010);
  auto handler = std::make_shared<RecordingHandler>();
  auto result = open(handler);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), NetFilterError::Kind::Status);
  EXPECT_EQ(result.error().display(), "NetFilter SDK call failed: NF_STATUS_REBOOT_REQUIRED (-5)");
  EXPECT_FALSE(nf_session_active());
  // A use count of 1 shows that the failed open emptied the handler slot again.
  EXPECT_EQ(handler.use_count(), 1);

  auto events = capture.find("netfilter session initialization failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::kWarn);
  EXPECT_EQ(events[0].target, "tolv_service::nf_ffi");
  EXPECT_EQ(events[0].field("operation"), "nf_init");
  EXPECT_EQ(events[0].field("status"), "-5");
  EXPECT_EQ(events[0].field("status_name"), "NF_STATUS_REBOOT_REQUIRED");
  EXPECT_EQ(events[0].field("win32_error"), "3010");
  EXPECT_TRUE(events[0].field("error")->ends_with("(os error 3010)"));

  drv.clear_failure(api::NfCall::kInit);
  // Opening again with the same handler succeeds, so a failed init leaves no session state behind.
  EXPECT_TRUE(open(handler).has_value());  // may try again
}

TEST_F(NfFfiTest, InteriorNulInTheDriverNameIsRefused) {
  // The string_view is given its length of 7 explicitly, so it keeps the NUL at index 3. The name
  // is refused before the driver is attached.
  auto result = nf_session_init(std::string_view("rav\0zuv", 7), std::make_shared<RecordingHandler>(), 1, 12);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), NetFilterError::Kind::InteriorNul);
  EXPECT_EQ(result.error().nul_position(), 3u);
  EXPECT_FALSE(nf_session_active());
  EXPECT_FALSE(drv.attached());
}

TEST_F(NfFfiTest, RuleInstallationFailureIsLogged) {
  logging::CaptureSink capture;
  ASSERT_TRUE(open(std::make_shared<RecordingHandler>()).has_value());
  // Makes adding a rule fail with NF_STATUS_IO_ERROR (-4) and Win32 error 5. The log event names
  // the library call, nf_addRuleEx.
  drv.fail(api::NfCall::kAddRule, api::kStatusIoError, 5);
  auto result = nf_add_rule(*build_udp_rule("*cs2.exe"), true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status().code, -4);
  auto events = capture.find("netfilter rule installation failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("operation"), "nf_addRuleEx");
  EXPECT_EQ(events[0].field("status_name"), "NF_STATUS_IO_ERROR");
  EXPECT_EQ(events[0].field("win32_error"), "5");
}

TEST(NfRule, FieldsAndMaskLimit) {
  auto rule = build_udp_rule("*cs2.exe");
  ASSERT_TRUE(rule.has_value());
  // The record is packed: its fields are copied out before gtest takes references to them.
  const std::int32_t protocol = rule->protocol;
  const std::uint32_t process_id = rule->process_id;
  const std::uint8_t direction = rule->direction;
  const std::uint16_t ip_family = rule->ip_family;
  const std::uint32_t filtering_flag = rule->filtering_flag;
  // 17 is the IP protocol number for UDP. A process_id of 0 and an ip_family of 0 are what the
  // rule holds when it selects only by the name mask.
  EXPECT_EQ(protocol, 17);
  EXPECT_EQ(process_id, 0u);
  EXPECT_EQ(direction, 2);
  EXPECT_EQ(ip_family, 0);
  EXPECT_EQ(filtering_flag, 2u);
  EXPECT_EQ(api::rule_process_name(*rule), u"*cs2.exe");

  // 259 units is exactly kMaxProcessMaskUnits, the longest mask accepted; 260 is one unit over the
  // limit.
  auto exact = build_udp_rule(std::string(259, 'a'));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(api::rule_process_name(*exact), std::u16string(259, u'a'));

  auto too_long = build_udp_rule(std::string(260, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), NetFilterError::Kind::ProcessNameTooLong);

  // U+1F600 takes two units: 257 + 2 = 259 fits, 258 + 2 does not.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_TRUE(build_udp_rule(std::string(257, 'a') + emoji).has_value());
  EXPECT_FALSE(build_udp_rule(std::string(258, 'a') + emoji).has_value());
}

// Each call in the first group has a broken argument: a negative length, a null address, a null
// payload, or a null info or request pointer. All of them are dropped before the handler is
// called. After those, well-formed calls are passed through.
TEST_F(NfFfiTest, TrampolinesRejectBrokenArgumentsAndCopyTheRest) {
  auto handler = std::make_shared<RecordingHandler>();
  // Before any session exists the slot is empty, and the call has no effect.
  on_udp_can_send(1);  // no session: nothing happens
  ASSERT_TRUE(open(handler).has_value());

  on_udp_send(1, kServer.data(), "abc", -1, nullptr);
  on_udp_send(1, nullptr, "abc", 3, nullptr);
  on_udp_send(1, kServer.data(), nullptr, 3, nullptr);
  on_udp_receive(1, nullptr, "abc", 3, nullptr);
  on_udp_created(1, nullptr);
  on_udp_closed(1, nullptr);
  on_udp_connect_request(1, nullptr);
  EXPECT_TRUE(handler->seen().empty());

  api::UdpOptions options{1, 0};
  api::RawAddress remote = kServer;
  on_udp_send(4, remote.data(), "abc", 3, &options);
  remote.fill(0);  // the handler got a copy
  // A zero-length datagram with a non-null buffer is valid and is delivered.
  on_udp_receive(5, kServer.data(), "", 0, nullptr);
  api::UdpConnInfo info{};
  info.process_id = 33;
  on_udp_created(6, &info);
  EXPECT_EQ(handler->seen(),
            (std::vector<std::string>{"send 4 abc port 27015 opts", "receive 5", "created 6 pid 33"}));
}

// Every call returns the same cell, and the lock is not poisoned. All seven TCP entries point to
// the one function that ignores TCP events, and each UDP entry points to its own trampoline.
TEST(NfCallbackTable, OneCellWithTheEntriesInOrder) {
  NfCallbackTable& a = init_nf_callback_table();
  NfCallbackTable& b = init_nf_callback_table();
  EXPECT_EQ(&a, &b);
  EXPECT_FALSE(a.is_poisoned());
  auto t = a.lock();
  EXPECT_EQ(t->thread_start, &on_thread_start);
  EXPECT_EQ(t->thread_end, &on_thread_end);
  for (auto entry : {t->tcp_connect_request, t->tcp_connected, t->tcp_closed, t->tcp_receive, t->tcp_send,
                     t->tcp_can_receive, t->tcp_can_send}) {
    EXPECT_EQ(entry, &on_tcp_event_ignored);
  }
  EXPECT_EQ(t->udp_created, &on_udp_created);
  EXPECT_EQ(t->udp_connect_request, &on_udp_connect_request);
  EXPECT_EQ(t->udp_closed, &on_udp_closed);
  EXPECT_EQ(t->udp_receive, &on_udp_receive);
  EXPECT_EQ(t->udp_send, &on_udp_send);
  EXPECT_EQ(t->udp_can_receive, &on_udp_can_receive);
  EXPECT_EQ(t->udp_can_send, &on_udp_can_send);
}

TEST_F(NfFfiTest, ProcessNames) {
  drv.set_process(1, u"C:\\Games\\cs2.exe");
  // A 260-unit path is returned whole: unlike the rule mask, the name query has no 259-unit limit.
  drv.set_process(2, std::u16string(260, u'z'));
  drv.set_process(3, std::u16string(u"C:\\x") + char16_t(0xD800) + u".exe");
  EXPECT_EQ(nf_process_name(1), "C:\\Games\\cs2.exe");
  EXPECT_EQ(nf_process_name(2), std::string(260, 'z'));
  // The lone high surrogate 0xD800 becomes U+FFFD, which is EF BF BD in UTF-8. Process 4 is
  // unknown to the driver and gives no name.
  EXPECT_EQ(nf_process_name(3), "C:\\x\xEF\xBF\xBD.exe");
  EXPECT_FALSE(nf_process_name(4).has_value());
}

TEST(NfText, Utf8AndUtf16RoundTrip) {
  // é is two UTF-8 bytes but one UTF-16 unit. The emoji is four bytes and becomes the surrogate
  // pair D83D DE00. The invalid byte FF and a lone low surrogate both become U+FFFD.
  EXPECT_EQ(utf16_from_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf8_from_utf16(std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_from_utf8("\xFF"), std::u16string(1, char16_t(0xFFFD)));
  EXPECT_EQ(utf8_from_utf16(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tolv::nf_ffi
