/*
 * Wraps a packet-filter driver library behind one process-wide session, a shared event handler,
 * UDP rules and process-name lookups. `nf_session_init` claims `g_initialised`, installs the
 * handler and passes the library a table of noexcept trampolines. The library's threads call those
 * trampolines, which fetch the current handler under its lock and forward each UDP event, while
 * TCP events are dropped. `nf_session_free` ends the library session and clears the handler so
 * another init can follow. Text crosses the boundary as UTF-16, and malformed input becomes U+FFFD
 * in both directions.
 */
#include "nf_ffi/nf_ffi.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "rt/signal_stack.hpp"
#include "util/utf8.hpp"

namespace tolv::nf_ffi {

namespace {

constexpr std::string_view kTarget = "tolv_service::nf_ffi";
constexpr char16_t kReplacement = 0xFFFD;

// Used when a lock is poisoned. The flush makes the message visible before abort ends the process
// without unwinding.
[[noreturn]] void fatal(const char* message) noexcept {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

// True from the moment an init claims the session until that init fails or the session is freed;
// this limits the process to one session at a time.
std::atomic<bool> g_initialised{false};

// The library's threads run the handler, which is the service's code: each needs a
// signal stack for a crash on it to leave its record, and the library gives none.
thread_local std::optional<rt::ThreadSignalStack> t_signal_stack;

using HandlerSlot = rt::PoisonLock<std::shared_ptr<NfEventHandler>>;

HandlerSlot& handler_slot() {
  // Never destroyed: a callback thread may still read it while the process exits.
  static auto* slot = new HandlerSlot();
  return *slot;
}

// Puts `handler` into the slot and returns what was there, to be released after
// the lock is gone.
std::shared_ptr<NfEventHandler> swap_handler(std::shared_ptr<NfEventHandler> handler) {
  // The previous handler is returned rather than destroyed here, so its destructor runs in the
  // caller after the slot is unlocked.
  auto guard = handler_slot().lock();
  if (guard.poisoned()) fatal("handler mutex poisoned");
  std::swap(*guard, handler);
  return handler;
}

// Returns a copy of the pointer, so a callback keeps its handler alive even if another thread
// swaps it out mid-call.
std::shared_ptr<NfEventHandler> current_handler() noexcept {
  auto guard = handler_slot().lock();
  if (guard.poisoned()) fatal("handler mutex poisoned");
  return *guard;
}

// Every TCP entry points at the no-op, so only thread and UDP events reach the handler.
void fill_table(api::EventHandlerTable& t) {
  t.thread_start = &on_thread_start;
  t.thread_end = &on_thread_end;
  t.tcp_connect_request = &on_tcp_event_ignored;
  t.tcp_connected = &on_tcp_event_ignored;
  t.tcp_closed = &on_tcp_event_ignored;
  t.tcp_receive = &on_tcp_event_ignored;
  t.tcp_send = &on_tcp_event_ignored;
  t.tcp_can_receive = &on_tcp_event_ignored;
  t.tcp_can_send = &on_tcp_event_ignored;
  t.udp_created = &on_udp_created;
  t.udp_connect_request = &on_udp_connect_request;
  t.udp_closed = &on_udp_closed;
  t.udp_receive = &on_udp_receive;
  t.udp_send = &on_udp_send;
  t.udp_can_receive = &on_udp_can_receive;
  t.udp_can_send = &on_udp_can_send;
}

std::string os_error_text(std::uint32_t code) {
  const int value = static_cast<int>(code);
  return fmt::format("{} (os error {})", std::system_category().message(value), value);
}

void log_call_failure(std::string_view message, std::string_view operation, std::int32_t status) {
  // Read first, before any of the logging work below.
  const std::uint32_t last_error = api::nf_last_error();
  TOLV_WARN(kTarget, message,
            {{"operation", operation},
             {"status", status},
             {"status_name", status_name(status)},
             {"win32_error", last_error},
             {"error", os_error_text(last_error)}});
}

// UTF-16 surrogate ranges: high is D800 to DBFF, low is DC00 to DFFF.
bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// ---- status and errors ----------------------------------------------------

std::string_view status_name(std::int32_t code) {
  // Codes 0 to -5 have names; any other code, such as -7, gives NF_STATUS_UNKNOWN.
  switch (code) {
    case 0:
      return "NF_STATUS_SUCCESS";
    case -1:
      return "NF_STATUS_FAIL";
    case -2:
      return "NF_STATUS_INVALID_ENDPOINT_ID";
    case -3:
      return "NF_STATUS_NOT_INITIALIZED";
    case -4:
      return "NF_STATUS_IO_ERROR";
    case -5:
      return "NF_STATUS_REBOOT_REQUIRED";
    default:
      return "NF_STATUS_UNKNOWN";
  }
}

std::string Status::text() const { return fmt::format("{} ({})", name(), code); }

std::string status_error_text(std::int32_t code) {
  return fmt::format("NetFilter SDK call failed: {}", Status{code}.text());
}

// Keeps the offending text and the offset of its first NUL; display() does not include them.
NetFilterError NetFilterError::interior_nul(std::size_t position, std::string bytes) {
  NetFilterError e(Kind::InteriorNul);
  e.nul_position_ = position;
  e.bytes_ = std::move(bytes);
  return e;
}

NetFilterError NetFilterError::status(Status status) {
  NetFilterError e(Kind::Status);
  e.status_ = status;
  return e;
}

std::string NetFilterError::display() const {
  switch (kind_) {
    case Kind::AlreadyInitialized:
      return "NetFilter session is already initialized in this process";
    case Kind::InteriorNul:
      return "string contains an interior NUL byte";
    case Kind::ProcessNameTooLong:
      return "process name mask is too long for NF_RULE_EX.processName";
    case Kind::Status:
      return status_error_text(status_.code);
  }
  // Reached only for a kind value outside the enum, and gives empty text.
  return {};
}

std::string_view NetFilterError::debug_name() const {
  switch (kind_) {
    case Kind::AlreadyInitialized:
      return "AlreadyInitialized";
    case Kind::InteriorNul:
      return "InteriorNul";
    case Kind::ProcessNameTooLong:
      return "ProcessNameTooLong";
    case Kind::Status:
      return "Status";
  }
  return {};
}

// ---- text -----------------------------------------------------------------

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  // Reserving the byte count is enough, because no code point needs more UTF-16 units than UTF-8
  // bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A byte that does not start a well-formed sequence becomes one U+FFFD.
    const util::Utf8Sequence s = util::decode_utf8_at(text, i);
    const char32_t cp = s.length == 0 ? util::kReplacementCharacter : s.code_point;
    i += s.length == 0 ? 1 : s.length;
    // Code points above U+FFFF become a surrogate pair. For U+1F600, v = 0xF600, the high unit is
    // 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // Only a high surrogate directly followed by a low one is combined, and both units are
    // consumed; D83D DE00 gives back U+1F600. Any lone surrogate becomes U+FFFD.
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      util::append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      util::append_utf8(out, kReplacement);
    } else {
      util::append_utf8(out, u);
    }
  }
  return out;
}

// ---- session --------------------------------------------------------------

NfCallbackTable& init_nf_callback_table() {
  // Never destroyed: the library keeps the table's address until the process ends.
  static NfCallbackTable* cell = [] {
    // Zero-initialised and filled once; the static initialiser runs a single time even with
    // concurrent first callers.
    api::EventHandlerTable table{};
    fill_table(table);
    return new NfCallbackTable(table);
  }();
  return *cell;
}

bool nf_session_active() { return g_initialised.load(std::memory_order_acquire); }

std::expected<void, NetFilterError> nf_session_init(std::string_view driver_name,
                                                    std::shared_ptr<NfEventHandler> handler,
                                                    std::uint32_t thread_count, std::uint32_t flags) {
  // The exchange both tests and claims the flag, so of two concurrent inits only one proceeds. The
  // other gets AlreadyInitialized without touching the handler or the table.
  if (g_initialised.exchange(true, std::memory_order_acq_rel)) {
    return std::unexpected(NetFilterError::already_initialized());
  }
  // A NUL would cut the name short when it is passed as a C string. The flag is given back so a
  // later call can try again.
  if (const auto nul = driver_name.find('\0'); nul != std::string_view::npos) {
    g_initialised.store(false, std::memory_order_release);
    return std::unexpected(NetFilterError::interior_nul(nul, std::string(driver_name)));
  }
  const std::string name(driver_name);

  // The handler is in place before nf_init, so callbacks from library threads during init already
  // reach it. Any previous handler is dropped after the slot unlocks.
  swap_handler(std::move(handler));
  api::nf_setOptions(thread_count, flags);

  // The table stays locked through nf_init. Refilling it keeps every entry pointing at these
  // trampolines.
  auto table = init_nf_callback_table().lock();
  if (table.poisoned()) fatal("callback mutex poisoned");
  fill_table(*table);
  const std::int32_t status = api::nf_init(name.c_str(), &*table);
  if (status == api::kStatusSuccess) return {};

  log_call_failure("netfilter session initialization failed", "nf_init", status);
  // Held in a local so the handler is released only at return, after the table lock below is
  // dropped.
  std::shared_ptr<NfEventHandler> released = swap_handler(nullptr);
  // Release the table lock before the handler, then let the next session try.
  { auto unlock = std::move(table); }
  // Cleared last, so no other init can start while this failed attempt still holds the handler or
  // the table.
  g_initialised.store(false, std::memory_order_release);
  return std::unexpected(NetFilterError::status(Status{status}));
}

void nf_session_free() {
  // The library session ends before the handler is cleared, so callbacks that arrive until then
  // still find it.
  api::nf_free();
  std::shared_ptr<NfEventHandler> released = swap_handler(nullptr);
  g_initialised.store(false, std::memory_order_release);
}

// ---- rules and queries ----------------------------------------------------

std::expected<UdpRule, NetFilterError> build_udp_rule(std::string_view process_mask) {
  // The limit counts UTF-16 units, not UTF-8 bytes: a four-byte character counts as two units, and
  // each invalid byte counts as one U+FFFD.
  const std::u16string units = utf16_from_utf8(process_mask);
  if (units.size() > kMaxProcessMaskUnits) {
    return std::unexpected(NetFilterError::process_name_too_long());
  }
  // Matches outgoing UDP by process name, with the filter flag set. Process id, ports and address
  // family are left 0.
  UdpRule rule{};
  rule.protocol = api::kProtocolUdp;
  rule.process_id = 0;
  rule.direction = api::kDirectionOut;
  rule.local_port = 0;
  rule.remote_port = 0;
  rule.ip_family = 0;
  rule.filtering_flag = api::kFilteringFlagFilter;
  api::set_rule_process_name(rule, units);
  return rule;
}

std::expected<void, NetFilterError> nf_add_rule(const UdpRule& rule, bool at_head) {
  // at_head is passed to the C call as 1 or 0.
  const std::int32_t status = api::nf_addRuleEx(&rule, at_head ? 1 : 0);
  if (status == api::kStatusSuccess) return {};
  log_call_failure("netfilter rule installation failed", "nf_addRuleEx", status);
  return std::unexpected(NetFilterError::status(Status{status}));
}

std::optional<std::u16string_view> nf_process_name_units(std::uint32_t process_id, ProcessNameBuffer& buffer) {
  // Clearing first makes the name end at its first NUL. If the library fills the whole buffer
  // without one, the view spans the entire buffer.
  buffer.fill(u'\0');
  // A zero return is treated as a failed lookup.
  if (api::nf_getProcessNameFromKernel(process_id, buffer.data(), static_cast<std::uint32_t>(buffer.size())) == 0) {
    return std::nullopt;
  }
  const auto end = std::find(buffer.begin(), buffer.end(), u'\0');
  const auto len = static_cast<std::size_t>(end - buffer.begin());
  for (std::size_t i = 0; i < len; ++i) {
    // Valid pairs are skipped over, and lone surrogates are replaced in place, so the returned
    // view is well-formed UTF-16.
    if (is_high_surrogate(buffer[i]) && i + 1 < len && is_low_surrogate(buffer[i + 1])) {
      ++i;
    } else if (is_high_surrogate(buffer[i]) || is_low_surrogate(buffer[i])) {
      buffer[i] = kReplacement;
    }
  }
  // The view points into the caller's buffer and stays usable only while that buffer lives
  // unchanged.
  return std::u16string_view(buffer.data(), len);
}

std::optional<std::string> nf_process_name(std::uint32_t process_id) {
  // The local buffer is converted to UTF-8 before it goes out of scope.
  ProcessNameBuffer buffer;
  const auto units = nf_process_name_units(process_id, buffer);
  if (!units) return std::nullopt;
  return utf8_from_utf16(*units);
}

// ---- trampolines ----------------------------------------------------------

void on_thread_start() noexcept {
  // Created once per library thread, before the handler runs, and kept until on_thread_end.
  if (!t_signal_stack) t_signal_stack.emplace();
  if (auto h = current_handler()) h->thread_start();
}

void on_thread_end() noexcept {
  if (auto h = current_handler()) h->thread_end();
  // Reset only after the handler's thread_end, so a crash inside that call still has a signal
  // stack.
  t_signal_stack.reset();
}

void on_tcp_event_ignored(std::uint64_t, const void*, std::int32_t) noexcept {}

void on_udp_created(std::uint64_t id, const api::UdpConnInfo* info) noexcept {
  // A null pointer drops the event; the handler gets a copy of the struct, not the library's
  // pointer.
  if (info == nullptr) return;
  const api::UdpConnInfo copy = *info;
  if (auto h = current_handler()) h->udp_created(id, copy);
}

void on_udp_connect_request(std::uint64_t id, const api::UdpConnectRequest* request) noexcept {
  if (request == nullptr) return;
  const api::UdpConnectRequest copy = *request;
  if (auto h = current_handler()) h->udp_connect_request(id, copy);
}

void on_udp_closed(std::uint64_t id, const api::UdpConnInfo* info) noexcept {
  if (info == nullptr) return;
  const api::UdpConnInfo copy = *info;
  if (auto h = current_handler()) h->udp_closed(id, copy);
}

namespace {

bool make_event(std::uint64_t id, const std::uint8_t* remote_address, const char* buf, std::int32_t len,
                const api::UdpOptions* options, DatagramEvent& event) noexcept {
  // A null address or buffer, or a negative length, drops the event. The payload pointer refers to
  // the library's buffer and is not copied; only kRawAddressSize bytes of the remote address are
  // copied.
  if (remote_address == nullptr || buf == nullptr || len < 0) return false;
  event.payload = reinterpret_cast<const std::uint8_t*>(buf);
  event.len = static_cast<std::size_t>(len);
  event.endpoint_id = id;
  event.options = options;
  std::copy_n(remote_address, api::kRawAddressSize, event.remote.begin());
  return true;
}

}  // namespace

void on_udp_receive(std::uint64_t id, const std::uint8_t* remote_address, const char* buf, std::int32_t len,
                    const api::UdpOptions* options) noexcept {
  DatagramEvent event;
  if (!make_event(id, remote_address, buf, len, options, event)) return;
  if (auto h = current_handler()) h->udp_receive(event);
}

void on_udp_send(std::uint64_t id, const std::uint8_t* remote_address, const char* buf, std::int32_t len,
                 const api::UdpOptions* options) noexcept {
  DatagramEvent event;
  if (!make_event(id, remote_address, buf, len, options, event)) return;
  if (auto h = current_handler()) h->udp_send(event);
}

// Forwards only the endpoint id, because this event carries no data.
void on_udp_can_receive(std::uint64_t id) noexcept {
  if (auto h = current_handler()) h->udp_can_receive(id);
}

void on_udp_can_send(std::uint64_t id) noexcept {
  if (auto h = current_handler()) h->udp_can_send(id);
}

}  // namespace tolv::nf_ffi
