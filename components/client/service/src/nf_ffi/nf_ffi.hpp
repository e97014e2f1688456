#pragma once
// The binding to the packet-filter driver library (platform/nfapi.hpp): the one
// driver session of the process, the event-handler table the library calls, the
// trampolines that forward those calls to one registered handler, the outbound UDP
// rule, the process-name query, status names and the binding's error type.
//
// The library calls the trampolines on its own callback thread. They reach the rest
// of the service only through the handler slot (a lock held just to copy the handler
// reference), so a handler may call back into the library and the session may end
// while a callback is still running. on_thread_start gives the thread a signal stack of
// its own (rt/signal_stack.hpp) before the handler runs there; on_thread_end drops it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nfapi.hpp"
#include "rt/poison_lock.hpp"

namespace tolv::nf_ffi {

namespace api = ::tolv::platform::nfapi;

// Driver name passed to the library; also the Windows service name of the driver.
inline constexpr std::string_view kDriverName = "ravizuv";
// One callback thread: all handler operations run one at a time.
inline constexpr std::uint32_t kCallbackThreadCount = 1;
// The library neither registers nor starts the driver service itself.
inline constexpr std::uint32_t kSessionOptionFlags = api::kOptionNoServiceRegistration | api::kOptionNoServiceStart;

// "NF_STATUS_FAIL" etc.; "NF_STATUS_UNKNOWN" outside the known codes.
std::string_view status_name(std::int32_t code);

// A status code of the library; 0 is success.
struct Status {
  std::int32_t code = 0;

  std::string_view name() const { return status_name(code); }
  // "NF_STATUS_FAIL (-1)".
  std::string text() const;
  friend bool operator==(const Status&, const Status&) = default;
};

class NetFilterError {
 public:
  enum class Kind : std::uint8_t { AlreadyInitialized, InteriorNul, ProcessNameTooLong, Status };

  static NetFilterError already_initialized() { return NetFilterError(Kind::AlreadyInitialized); }
  static NetFilterError interior_nul(std::size_t position, std::string bytes);
  static NetFilterError process_name_too_long() { return NetFilterError(Kind::ProcessNameTooLong); }
  static NetFilterError status(Status status);

  Kind kind() const { return kind_; }
  Status status() const { return status_; }
  std::size_t nul_position() const { return nul_position_; }
  const std::string& bytes() const { return bytes_; }

  std::string display() const;
  // Variant name: "AlreadyInitialized", "InteriorNul", ...
  std::string_view debug_name() const;
  // For error_chain_message: no cause.
  const NetFilterError* cause() const { return nullptr; }

  friend bool operator==(const NetFilterError&, const NetFilterError&) = default;

 private:
  explicit NetFilterError(Kind kind) : kind_(kind) {}
  Kind kind_;
  Status status_{};
  std::size_t nul_position_ = 0;
  std::string bytes_;
};

// "NetFilter SDK call failed: NF_STATUS_IO_ERROR (-4)": the display text of a
// `Status` error, built without the error object.
std::string status_error_text(std::int32_t code);

// One datagram as the library reported it. Payload and options stay the library's
// and are valid only during the handler call.
struct DatagramEvent {
  const std::uint8_t* payload = nullptr;
  std::size_t len = 0;
  std::uint64_t endpoint_id = 0;
  const api::UdpOptions* options = nullptr;  // may be null
  api::RawAddress remote{};
};

// Receives the library's callbacks, on the library's callback thread. Every
// operation defaults to doing nothing. Nothing may escape an operation: the
// trampolines are noexcept, so a throw ends the process.
class NfEventHandler {
 public:
  virtual ~NfEventHandler() = default;
  virtual void thread_start() {}
  virtual void thread_end() {}
  virtual void udp_created(std::uint64_t /*endpoint_id*/, const api::UdpConnInfo& /*info*/) {}
  virtual void udp_connect_request(std::uint64_t /*endpoint_id*/, const api::UdpConnectRequest& /*request*/) {}
  virtual void udp_closed(std::uint64_t /*endpoint_id*/, const api::UdpConnInfo& /*info*/) {}
  virtual void udp_receive(const DatagramEvent& /*event*/) {}
  virtual void udp_send(const DatagramEvent& /*event*/) {}
  virtual void udp_can_receive(std::uint64_t /*endpoint_id*/) {}
  virtual void udp_can_send(std::uint64_t /*endpoint_id*/) {}
};

// Opens the process's one session: registers `handler`, sets the library options and
// attaches to the driver with the callback table. A second call while a session
// exists fails with AlreadyInitialized and changes nothing.
std::expected<void, NetFilterError> nf_session_init(std::string_view driver_name,
                                                    std::shared_ptr<NfEventHandler> handler,
                                                    std::uint32_t thread_count, std::uint32_t flags);
// Ends the session: library detached, handler slot emptied.
void nf_session_free();
// Whether a session exists or is being set up.
bool nf_session_active();

using UdpRule = api::RuleEx;
inline constexpr std::size_t kMaxProcessMaskUnits = api::kProcessNameUnits - 1;

// The outbound UDP rule for a process image mask; ProcessNameTooLong when the mask
// needs more than 259 UTF-16 units.
std::expected<UdpRule, NetFilterError> build_udp_rule(std::string_view process_mask);
std::expected<void, NetFilterError> nf_add_rule(const UdpRule& rule, bool at_head);

// The process's image path as the library reports it; none when unavailable.
std::optional<std::string> nf_process_name(std::uint32_t process_id);

// The same without allocating, for the callback thread: the path's units in `buffer`,
// unpaired surrogates replaced by U+FFFD.
using ProcessNameBuffer = std::array<char16_t, api::kProcessNameUnits>;
std::optional<std::u16string_view> nf_process_name_units(std::uint32_t process_id, ProcessNameBuffer& buffer);

// Text conversions; invalid sequences become U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);
std::string utf8_from_utf16(std::u16string_view units);

// The process-wide cell holding the event-handler table that the library is given.
// Created on first use, never destroyed, so the table's address stays valid.
using NfCallbackTable = rt::PoisonLock<api::EventHandlerTable>;
NfCallbackTable& init_nf_callback_table();

// The table's entries. Exposed so that tests can call them as the library does.
void on_thread_start() noexcept;
void on_thread_end() noexcept;
void on_tcp_event_ignored(std::uint64_t id, const void* data, std::int32_t len) noexcept;
void on_udp_created(std::uint64_t id, const api::UdpConnInfo* info) noexcept;
void on_udp_connect_request(std::uint64_t id, const api::UdpConnectRequest* request) noexcept;
void on_udp_closed(std::uint64_t id, const api::UdpConnInfo* info) noexcept;
void on_udp_receive(std::uint64_t id, const std::uint8_t* remote_address, const char* buf, std::int32_t len,
                    const api::UdpOptions* options) noexcept;
void on_udp_send(std::uint64_t id, const std::uint8_t* remote_address, const char* buf, std::int32_t len,
                 const api::UdpOptions* options) noexcept;
void on_udp_can_receive(std::uint64_t id) noexcept;
void on_udp_can_send(std::uint64_t id) noexcept;

}  // namespace tolv::nf_ffi
