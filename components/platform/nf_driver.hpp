#pragma once
// The simulated packet-filter driver behind nfapi.hpp, and the controls tests use
// to drive it.
//
//   auto& drv = nfapi::SimulatedDriver::instance();
//   drv.reset();
//   drv.set_process(42, u"C:\\Games\\cs2.exe");
//   auto ep = drv.open_udp_endpoint(42, nfapi::raw_address_v4({192, 168, 1, 2}, 27005));
//   drv.send_datagram(ep, nfapi::raw_address_v4({10, 0, 0, 1}, 27015), payload);
//   drv.wait_idle();
//   drv.posted_sends();   // what the client handed back with nf_udpPostSend
//
// Like the real library it is one per process. While a client is attached (nf_init)
// the driver runs a callback thread of its own, named kCallbackThreadName, which calls
// the table's thread_start first and thread_end last: endpoint events and datagrams are
// queued and delivered there one at a time, in order. An outbound datagram goes to the
// `udp_send` entry when the first matching rule filters it; otherwise it leaves
// unfiltered. Rules outlive the session (nf_free keeps them), and while no client is
// attached a datagram that a filtering rule matches is lost ("blackholed"), which is
// what a rule left behind by a crashed client does to its traffic.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/nfapi.hpp"

namespace tolv::platform::nfapi {

// The library calls whose result a test can force.
enum class NfCall : std::uint8_t {
  kInit,
  kAddRule,
  kDeleteRules,
  kGetUdpConnInfo,
  kGetProcessName,
  kUdpPostSend,
  kUdpPostReceive,
};

// A datagram as it left the driver (or was lost in it).
struct DriverDatagram {
  std::uint64_t endpoint_id = 0;
  RawAddress remote{};
  std::vector<std::uint8_t> payload;
  // Options header and option bytes as passed; none for a null options pointer.
  std::optional<std::vector<std::uint8_t>> options;
};

// Options bytes as the library passes them: the header (flags, length of `data`)
// followed by `data`.
std::vector<std::uint8_t> udp_options_bytes(std::uint32_t flags, std::span<const std::uint8_t> data);

// The Windows service of the driver, as the service control manager reports it.
struct DriverServiceState {
  bool kernel_driver = true;
  bool running = true;
};

// The environment variable that describes the simulated machine's driver
// service to a started process (tests of the built binary set it).
inline constexpr std::string_view kDriverServiceVariable = "TOLV_SIMULATED_NF_SERVICE";
// "absent": not installed; "stopped": installed, not running; "user-mode": a
// running service that is no driver. Anything else, or unset: installed and running.
std::optional<DriverServiceState> driver_service_from_setting(std::optional<std::string_view> setting);

class SimulatedDriver {
 public:
  static SimulatedDriver& instance();

  SimulatedDriver(const SimulatedDriver&) = delete;
  SimulatedDriver& operator=(const SimulatedDriver&) = delete;

  // The process-wide driver; its service starts as kDriverServiceVariable describes.
  // A fresh machine: detaches a client still attached, then forgets processes,
  // endpoints, rules, records and forced results; the service is installed and running.
  void reset();

  // ---- the machine -------------------------------------------------------
  void set_process(std::uint32_t process_id, std::u16string image_path);
  // A new UDP socket of the process; announced to an attached client (udp_created).
  std::uint64_t open_udp_endpoint(std::uint32_t process_id, const RawAddress& local,
                                  std::uint16_t ip_family = kAfInet);
  // Announced to an attached client (udp_closed); the id becomes invalid.
  void close_udp_endpoint(std::uint64_t id);
  // The endpoint's process sends a datagram. `options`: see udp_options_bytes.
  void send_datagram(std::uint64_t id, const RawAddress& remote, std::span<const std::uint8_t> payload,
                     std::optional<std::vector<std::uint8_t>> options = std::nullopt);
  // Blocks until every queued event has been delivered and no callback runs.
  void wait_idle();

  // Driver service "ravizuv" (the one name the simulated driver answers to).
  void set_service(std::optional<DriverServiceState> state);  // none: not installed
  std::optional<DriverServiceState> query_service(std::string_view name) const;

  // ---- forced results ----------------------------------------------------
  // Every later call of `call` fails with `status` (GetProcessName: returns 0) and
  // sets the thread's last error to `os_error`.
  void fail(NfCall call, std::int32_t status, std::uint32_t os_error = 0);
  void clear_failure(NfCall call);

  // ---- what happened -----------------------------------------------------
  bool attached() const;
  std::string attached_driver_name() const;
  std::uint32_t option_thread_count() const;
  std::uint32_t option_flags() const;
  std::size_t privilege_adjustments() const;
  std::vector<RuleEx> rules() const;
  std::vector<DriverDatagram> posted_sends() const;     // nf_udpPostSend
  std::vector<DriverDatagram> posted_receives() const;  // nf_udpPostReceive
  std::vector<DriverDatagram> unfiltered() const;       // no filtering rule matched
  std::vector<DriverDatagram> blackholed() const;       // matched, but no client attached
  std::size_t filtered_count() const;                   // handed to udp_send
  // The table of the attached client (benchmarks call its entries directly).
  const EventHandlerTable* attached_table() const;

 private:
  friend std::int32_t nf_init(const char*, EventHandlerTable*);
  friend void nf_free();
  friend void nf_adjustProcessPriviledges();
  friend void nf_setOptions(std::uint32_t, std::uint32_t);
  friend std::int32_t nf_addRuleEx(const RuleEx*, std::int32_t);
  friend std::int32_t nf_deleteRules();
  friend std::int32_t nf_getUDPConnInfo(std::uint64_t, UdpConnInfo*);
  friend std::int32_t nf_getProcessNameFromKernel(std::uint32_t, char16_t*, std::uint32_t);
  friend std::int32_t nf_udpPostSend(std::uint64_t, const std::uint8_t*, const char*, std::int32_t,
                                     const UdpOptions*);
  friend std::int32_t nf_udpPostReceive(std::uint64_t, const std::uint8_t*, const char*, std::int32_t,
                                        const UdpOptions*);

  SimulatedDriver() = default;

  struct Endpoint {
    std::uint32_t process_id = 0;
    std::uint16_t ip_family = kAfInet;
    RawAddress local{};
  };
  struct Event {
    enum class Kind : std::uint8_t { kCreated, kClosed, kSend } kind = Kind::kSend;
    std::uint64_t id = 0;
    UdpConnInfo info{};
    DriverDatagram datagram;
  };
  enum class Route : std::uint8_t { kFilter, kPass };

  void callback_thread_main(EventHandlerTable* table);
  void deliver(const EventHandlerTable* table, Event& event);
  void settle_detached_locked(Event& event);
  Route route_locked(const Event& event) const;
  std::optional<std::int32_t> forced_locked(NfCall call) const;
  void detach();
  std::int32_t post(NfCall call, std::vector<DriverDatagram>& into, std::uint64_t id,
                    const std::uint8_t* remote_address, const char* buf, std::int32_t len, const UdpOptions* options);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::u16string> processes_;
  std::map<std::uint64_t, Endpoint> endpoints_;
  std::uint64_t next_endpoint_id_ = 1;
  std::vector<RuleEx> rules_;
  std::map<NfCall, std::pair<std::int32_t, std::uint32_t>> failures_;
  std::optional<DriverServiceState> service_{DriverServiceState{}};

  EventHandlerTable* table_ = nullptr;
  std::string driver_name_;
  std::thread callback_thread_;
  std::deque<Event> queue_;
  bool stopping_ = false;
  bool in_callback_ = false;

  std::uint32_t thread_count_ = 0;
  std::uint32_t option_flags_ = 0;
  std::size_t privilege_adjustments_ = 0;
  std::size_t filtered_ = 0;
  std::vector<DriverDatagram> posted_sends_;
  std::vector<DriverDatagram> posted_receives_;
  std::vector<DriverDatagram> unfiltered_;
  std::vector<DriverDatagram> blackholed_;
};

// The driver's name, which is also its Windows service name.
inline constexpr std::string_view kSimulatedDriverName = "ravizuv";
// The callback thread's name (Linux keeps 15 bytes of one).
inline constexpr char kCallbackThreadName[] = "tolv-nf-driver";

}  // namespace tolv::platform::nfapi
