#pragma once
// The packet-filter driver library as the service imports it: ten functions, the
// event-handler table that the library calls on its own callback thread, and the
// records the two sides exchange. Only the binding (nf_ffi) calls these directly.
//
// This machine has no such driver: nf_driver.cpp implements the functions over a
// simulated driver that tests feed with the datagrams of named processes
// (nf_driver.hpp). Layouts and values beyond what the service relies on are ours.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolv::platform::nfapi {

// Status codes returned by the library; 0 is success.
inline constexpr std::int32_t kStatusSuccess = 0;
inline constexpr std::int32_t kStatusFail = -1;
inline constexpr std::int32_t kStatusInvalidEndpointId = -2;
inline constexpr std::int32_t kStatusNotInitialized = -3;
inline constexpr std::int32_t kStatusIoError = -4;
inline constexpr std::int32_t kStatusRebootRequired = -5;

// Address families inside the raw socket addresses (Windows numbering).
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;

// A socket address as the library passes it: sockaddr_in or sockaddr_in6 bytes.
// Family word in host order at 0, port in network order at 2, then the IPv4 address
// at 4, or the IPv6 flow info at 4 (network order), address at 8 and scope id at 24
// (host order).
inline constexpr std::size_t kRawAddressSize = 28;
using RawAddress = std::array<std::uint8_t, kRawAddressSize>;

RawAddress raw_address_v4(const std::array<std::uint8_t, 4>& addr, std::uint16_t port);
RawAddress raw_address_v6(const std::array<std::uint8_t, 16>& addr, std::uint16_t port, std::uint32_t flow_info = 0,
                          std::uint32_t scope_id = 0);

// Rule values used by the service.
inline constexpr std::int32_t kProtocolUdp = 17;
inline constexpr std::uint8_t kDirectionIn = 1;
inline constexpr std::uint8_t kDirectionOut = 2;
// Every datagram of a matching endpoint goes to the callbacks, which must pass it on.
inline constexpr std::uint32_t kFilteringFlagFilter = 2;
inline constexpr std::size_t kProcessNameUnits = 260;

// nf_setOptions flags: the library neither registers nor starts the driver service.
inline constexpr std::uint32_t kOptionNoServiceRegistration = 4;
inline constexpr std::uint32_t kOptionNoServiceStart = 8;

#pragma pack(push, 1)

// What the library knows of a UDP endpoint (socket).
struct UdpConnInfo {
  std::uint32_t process_id;
  std::uint16_t ip_family;
  std::uint8_t local_address[kRawAddressSize];
};
static_assert(sizeof(UdpConnInfo) == 34);

// Passed through whole; the service does not read it.
struct UdpConnectRequest {
  std::uint8_t bytes[66];
};
static_assert(sizeof(UdpConnectRequest) == 66);

// Header of a datagram's options; `options_length` option bytes follow it directly.
struct UdpOptions {
  std::uint32_t flags;
  std::int32_t options_length;
};
static_assert(sizeof(UdpOptions) == 8);

// One filtering rule. Zero fields match anything.
struct RuleEx {
  std::int32_t protocol;
  std::uint32_t process_id;
  std::uint8_t direction;  // kDirectionIn | kDirectionOut
  std::uint16_t local_port;
  std::uint16_t remote_port;
  std::uint16_t ip_family;
  std::uint8_t local_ip_address[16];
  std::uint8_t local_ip_address_mask[16];
  std::uint8_t remote_ip_address[16];
  std::uint8_t remote_ip_address_mask[16];
  std::uint32_t filtering_flag;
  // Image path mask ("*" and "?" wildcards, case ignored), zero-terminated UTF-16.
  char16_t process_name[kProcessNameUnits];
};

#pragma pack(pop)

// The rule's image path mask up to its first zero, and setting it (cut at
// kProcessNameUnits - 1 units). The rule is packed, so the mask sits at an odd offset:
// it is copied, never read or written in place through a char16_t pointer.
[[nodiscard]] std::u16string rule_process_name(const RuleEx& rule);
void set_rule_process_name(RuleEx& rule, std::u16string_view name);

// The library calls these on its callback thread. Payload, options and records are
// the library's and valid only during the call.
using ThreadEventFn = void (*)();
using TcpEventFn = void (*)(std::uint64_t id, const void* data, std::int32_t len);
using UdpConnFn = void (*)(std::uint64_t id, const UdpConnInfo* info);
using UdpConnectRequestFn = void (*)(std::uint64_t id, const UdpConnectRequest* request);
using UdpDataFn = void (*)(std::uint64_t id, const std::uint8_t* remote_address, const char* buf, std::int32_t len,
                           const UdpOptions* options);
using EndpointFn = void (*)(std::uint64_t id);

// The 16 entries, in the library's order.
struct EventHandlerTable {
  ThreadEventFn thread_start;
  ThreadEventFn thread_end;
  TcpEventFn tcp_connect_request;
  TcpEventFn tcp_connected;
  TcpEventFn tcp_closed;
  TcpEventFn tcp_receive;
  TcpEventFn tcp_send;
  TcpEventFn tcp_can_receive;
  TcpEventFn tcp_can_send;
  UdpConnFn udp_created;
  UdpConnectRequestFn udp_connect_request;
  UdpConnFn udp_closed;
  UdpDataFn udp_receive;
  UdpDataFn udp_send;
  EndpointFn udp_can_receive;
  EndpointFn udp_can_send;
};

// The ten imported functions.
void nf_adjustProcessPriviledges();
void nf_setOptions(std::uint32_t thread_count, std::uint32_t flags);
// Attaches to the driver; from then on the library calls `table` until nf_free.
std::int32_t nf_init(const char* driver_name, EventHandlerTable* table);
// Detaches; no callback runs once it returns.
void nf_free();
std::int32_t nf_addRuleEx(const RuleEx* rule, std::int32_t to_head);
std::int32_t nf_deleteRules();
std::int32_t nf_getUDPConnInfo(std::uint64_t id, UdpConnInfo* info);
// Non-zero on success; the path is zero-terminated when it is shorter than `len` units.
std::int32_t nf_getProcessNameFromKernel(std::uint32_t process_id, char16_t* buf, std::uint32_t len);
// Sends the datagram on the endpoint's behalf, as if its process sent it.
std::int32_t nf_udpPostSend(std::uint64_t id, const std::uint8_t* remote_address, const char* buf, std::int32_t len,
                            const UdpOptions* options);
// Delivers the datagram to the endpoint's socket, as if it came from `remote_address`.
std::int32_t nf_udpPostReceive(std::uint64_t id, const std::uint8_t* remote_address, const char* buf,
                               std::int32_t len, const UdpOptions* options);

// The calling thread's last error code of the library (GetLastError on Windows).
std::uint32_t nf_last_error();

}  // namespace tolv::platform::nfapi
