/*
 * Simulates a packet-filter driver library in-process: one SimulatedDriver singleton keeps
 * processes, UDP endpoints, rules, forced failures and counters under one mutex, and free
 * functions with the library's names act on it. nf_init stores the handler table and starts a
 * callback thread; opening, closing and sending on endpoints queue events that the thread hands to
 * the table's callbacks with the lock released. Sends are routed through the rule list, and those
 * not delivered are recorded as unfiltered or blackholed. Posted sends and receives are only
 * recorded for inspection, and failures leave a per-thread last error read by nf_last_error.
 */
#include "platform/nf_driver.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "util/ascii.hpp"

namespace tolv::platform::nfapi {

namespace {

// Per thread: forced_locked and nf_init write it, and nf_last_error reads only the calling
// thread's value.
thread_local std::uint32_t t_last_error = 0;

// Windows error codes the driver reports for its own refusals.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorServiceNotActive = 1062;

// memcpy avoids an unaligned load; the family field is in host order, the same order
// raw_address_v4 and raw_address_v6 write it in.
std::uint16_t read_u16_host(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The port is stored big-endian in bytes 2 and 3; for example, bytes 0x01 and 0xBB give 443.
std::uint16_t port_of(const std::uint8_t* raw) { return static_cast<std::uint16_t>((raw[2] << 8) | raw[3]); }

// "*" any run, "?" one unit; ASCII case ignored.
bool wildcard_match(std::u16string_view mask, std::u16string_view text) {
  // Only the latest "*" is kept: on a mismatch the mask resumes just after that star, one unit
  // further into the text. For "a*c" on "abbc" the star absorbs nothing, then "b", then "bb", and
  // the final "c" matches. With no star seen yet, a mismatch fails at once.
  std::size_t m = 0;
  std::size_t t = 0;
  std::size_t star = std::u16string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == u'*') {
      star = m++;
      resume = t;
    } else if (m < mask.size() && (mask[m] == u'?' || util::ascii_lower(mask[m]) == util::ascii_lower(text[t]))) {
      ++m;
      ++t;
    } else if (star != std::u16string_view::npos) {
      m = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

// Only bits set in the mask are compared, so an all-zero mask matches any address.
bool masked_equal(const std::uint8_t* rule_addr, const std::uint8_t* mask, const std::uint8_t* addr, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if ((rule_addr[i] & mask[i]) != (addr[i] & mask[i])) return false;
  }
  return true;
}

// Address bytes inside a raw address and their count.
std::pair<const std::uint8_t*, std::size_t> address_bytes(const std::uint8_t* raw) {
  // IPv6 keeps its 16 address bytes at offset 8, after family, port and flow info; any other
  // family is read as IPv4 with 4 bytes at offset 4.
  if (read_u16_host(raw) == kAfInet6) return {raw + 8, 16};
  return {raw + 4, 4};
}

// Copies the fixed header plus options_length trailing bytes, and a negative length copies only
// the header; the caller's buffer must really hold that many bytes.
std::optional<std::vector<std::uint8_t>> copy_options(const UdpOptions* options) {
  if (options == nullptr) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(options);
  const std::size_t extra = options->options_length > 0 ? static_cast<std::size_t>(options->options_length) : 0;
  return std::vector<std::uint8_t>(bytes, bytes + sizeof(UdpOptions) + extra);
}

const UdpOptions* options_pointer(const std::optional<std::vector<std::uint8_t>>& options) {
  // Absent or shorter-than-header copies give null, so udp_send never gets a truncated header.
  if (!options || options->size() < sizeof(UdpOptions)) return nullptr;
  return reinterpret_cast<const UdpOptions*>(options->data());
}

}  // namespace

// Copies the field bytewise through offsetof and then stops at the first NUL; a name filling all
// kProcessNameUnits units is returned whole.
std::u16string rule_process_name(const RuleEx& rule) {
  std::array<char16_t, kProcessNameUnits> units;
  std::memcpy(units.data(), reinterpret_cast<const unsigned char*>(&rule) + offsetof(RuleEx, process_name),
              sizeof units);
  return std::u16string(units.data(), std::find(units.begin(), units.end(), u'\0') - units.begin());
}

// Names are cut to kProcessNameUnits - 1 units and the rest is zero-filled, so the stored name
// always ends in NUL.
void set_rule_process_name(RuleEx& rule, std::u16string_view name) {
  std::array<char16_t, kProcessNameUnits> units{};
  std::copy_n(name.begin(), std::min(name.size(), kProcessNameUnits - 1), units.begin());
  std::memcpy(reinterpret_cast<unsigned char*>(&rule) + offsetof(RuleEx, process_name), units.data(), sizeof units);
}

// Family in host order at offset 0, port big-endian at 2, address at 4, the rest zero; port 53
// gives bytes 0x00, 0x35.
RawAddress raw_address_v4(const std::array<std::uint8_t, 4>& addr, std::uint16_t port) {
  RawAddress raw{};
  std::memcpy(raw.data(), &kAfInet, sizeof kAfInet);
  raw[2] = static_cast<std::uint8_t>(port >> 8);
  raw[3] = static_cast<std::uint8_t>(port);
  std::copy(addr.begin(), addr.end(), raw.begin() + 4);
  return raw;
}

RawAddress raw_address_v6(const std::array<std::uint8_t, 16>& addr, std::uint16_t port, std::uint32_t flow_info,
                          std::uint32_t scope_id) {
  RawAddress raw{};
  std::memcpy(raw.data(), &kAfInet6, sizeof kAfInet6);
  raw[2] = static_cast<std::uint8_t>(port >> 8);
  raw[3] = static_cast<std::uint8_t>(port);
  // Flow info goes in big-endian at offsets 4 to 7; the scope id below is copied in host order at
  // offset 24.
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<std::uint8_t>(flow_info >> (24 - 8 * i));
  std::copy(addr.begin(), addr.end(), raw.begin() + 8);
  std::memcpy(raw.data() + 24, &scope_id, sizeof scope_id);
  return raw;
}

// Produces the same layout copy_options reads back: a header whose options_length equals
// data.size(), followed by the data.
std::vector<std::uint8_t> udp_options_bytes(std::uint32_t flags, std::span<const std::uint8_t> data) {
  UdpOptions header{flags, static_cast<std::int32_t>(data.size())};
  std::vector<std::uint8_t> out(sizeof header + data.size());
  std::memcpy(out.data(), &header, sizeof header);
  std::copy(data.begin(), data.end(), out.begin() + sizeof header);
  return out;
}

// "absent" means no service at all, "stopped" and "user-mode" each set one of the two fields, and
// any other value, unset included, gives a default-constructed state.
std::optional<DriverServiceState> driver_service_from_setting(std::optional<std::string_view> setting) {
  if (setting == "absent") return std::nullopt;
  if (setting == "stopped") return DriverServiceState{true, false};
  if (setting == "user-mode") return DriverServiceState{false, true};
  return DriverServiceState{};
}

// The function-local static is initialised once, so the environment variable is read only on first
// use; later changes need set_service.
SimulatedDriver& SimulatedDriver::instance() {
  // Never destroyed: the library lives as long as the process.
  static SimulatedDriver* driver = [] {
    auto* d = new SimulatedDriver();
    const char* setting = std::getenv(std::string(kDriverServiceVariable).c_str());
    d->service_ = driver_service_from_setting(setting != nullptr ? std::optional<std::string_view>(setting)
                                                                 : std::nullopt);
    return d;
  }();
  return *driver;
}

// detach runs before the lock is taken because it joins the callback thread, which needs mu_.
// Afterwards the service becomes a default state, not the one read from the environment.
void SimulatedDriver::reset() {
  detach();
  std::lock_guard lk(mu_);
  processes_.clear();
  endpoints_.clear();
  next_endpoint_id_ = 1;
  rules_.clear();
  failures_.clear();
  service_ = DriverServiceState{};
  thread_count_ = 0;
  option_flags_ = 0;
  privilege_adjustments_ = 0;
  filtered_ = 0;
  posted_sends_.clear();
  posted_receives_.clear();
  unfiltered_.clear();
  blackholed_.clear();
}

void SimulatedDriver::set_process(std::uint32_t process_id, std::u16string image_path) {
  std::lock_guard lk(mu_);
  processes_[process_id] = std::move(image_path);
}

std::uint64_t SimulatedDriver::open_udp_endpoint(std::uint32_t process_id, const RawAddress& local,
                                                 std::uint16_t ip_family) {
  std::lock_guard lk(mu_);
  // Ids start at 1 and are not reused until reset.
  const std::uint64_t id = next_endpoint_id_++;
  endpoints_[id] = Endpoint{process_id, ip_family, local};
  // Events are queued only while attached and not stopping; otherwise the endpoint is registered
  // with no created callback, ever.
  if (table_ != nullptr && !stopping_) {
    Event ev;
    ev.kind = Event::Kind::kCreated;
    ev.id = id;
    ev.info.process_id = process_id;
    ev.info.ip_family = ip_family;
    std::memcpy(ev.info.local_address, local.data(), local.size());
    queue_.push_back(std::move(ev));
    cv_.notify_all();
  }
  return id;
}

void SimulatedDriver::close_udp_endpoint(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = endpoints_.find(id);
  // Unknown or already closed ids are ignored; the info is captured before erase so the closed
  // event still carries the endpoint's process and address.
  if (it == endpoints_.end()) return;
  Event ev;
  ev.kind = Event::Kind::kClosed;
  ev.id = id;
  ev.info.process_id = it->second.process_id;
  ev.info.ip_family = it->second.ip_family;
  std::memcpy(ev.info.local_address, it->second.local.data(), it->second.local.size());
  endpoints_.erase(it);
  if (table_ != nullptr && !stopping_) {
    queue_.push_back(std::move(ev));
    cv_.notify_all();
  }
}

void SimulatedDriver::send_datagram(std::uint64_t id, const RawAddress& remote, std::span<const std::uint8_t> payload,
                                    std::optional<std::vector<std::uint8_t>> options) {
  std::lock_guard lk(mu_);
  auto it = endpoints_.find(id);
  // Sends on unknown ids are dropped without any record.
  if (it == endpoints_.end()) return;  // a closed socket sends nothing
  Event ev;
  ev.kind = Event::Kind::kSend;
  ev.id = id;
  ev.info.process_id = it->second.process_id;
  ev.info.ip_family = it->second.ip_family;
  std::memcpy(ev.info.local_address, it->second.local.data(), it->second.local.size());
  ev.datagram.endpoint_id = id;
  ev.datagram.remote = remote;
  ev.datagram.payload.assign(payload.begin(), payload.end());
  ev.datagram.options = std::move(options);
  if (table_ != nullptr && !stopping_) {
    queue_.push_back(std::move(ev));
    cv_.notify_all();
  } else {
    // While unattached, the send is routed at once and recorded as blackholed or unfiltered.
    settle_detached_locked(ev);
  }
}

void SimulatedDriver::wait_idle() {
  std::unique_lock lk(mu_);
  // Idle means no queued event and no callback running; the callback thread notifies after each
  // delivery, which wakes this wait.
  cv_.wait(lk, [this] { return queue_.empty() && !in_callback_; });
}

void SimulatedDriver::set_service(std::optional<DriverServiceState> state) {
  std::lock_guard lk(mu_);
  service_ = state;
}

std::optional<DriverServiceState> SimulatedDriver::query_service(std::string_view name) const {
  std::lock_guard lk(mu_);
  // Only the simulated driver's name is known; any other name reads as no service.
  if (name != kSimulatedDriverName) return std::nullopt;
  return service_;
}

void SimulatedDriver::fail(NfCall call, std::int32_t status, std::uint32_t os_error) {
  std::lock_guard lk(mu_);
  // A forced failure stays in force for every later call of that kind until clear_failure.
  failures_[call] = {status, os_error};
}

void SimulatedDriver::clear_failure(NfCall call) {
  std::lock_guard lk(mu_);
  failures_.erase(call);
}

bool SimulatedDriver::attached() const {
  std::lock_guard lk(mu_);
  return table_ != nullptr;
}

std::string SimulatedDriver::attached_driver_name() const {
  std::lock_guard lk(mu_);
  return driver_name_;
}

std::uint32_t SimulatedDriver::option_thread_count() const {
  std::lock_guard lk(mu_);
  return thread_count_;
}

std::uint32_t SimulatedDriver::option_flags() const {
  std::lock_guard lk(mu_);
  return option_flags_;
}

std::size_t SimulatedDriver::privilege_adjustments() const {
  std::lock_guard lk(mu_);
  return privilege_adjustments_;
}

std::vector<RuleEx> SimulatedDriver::rules() const {
  std::lock_guard lk(mu_);
  return rules_;
}

std::vector<DriverDatagram> SimulatedDriver::posted_sends() const {
  std::lock_guard lk(mu_);
  return posted_sends_;
}

std::vector<DriverDatagram> SimulatedDriver::posted_receives() const {
  std::lock_guard lk(mu_);
  return posted_receives_;
}

std::vector<DriverDatagram> SimulatedDriver::unfiltered() const {
  std::lock_guard lk(mu_);
  return unfiltered_;
}

std::vector<DriverDatagram> SimulatedDriver::blackholed() const {
  std::lock_guard lk(mu_);
  return blackholed_;
}

std::size_t SimulatedDriver::filtered_count() const {
  std::lock_guard lk(mu_);
  return filtered_;
}

const EventHandlerTable* SimulatedDriver::attached_table() const {
  std::lock_guard lk(mu_);
  return table_;
}

// Needs mu_ held. It also sets the calling thread's last error, so a forced call reports its
// os_error through nf_last_error.
std::optional<std::int32_t> SimulatedDriver::forced_locked(NfCall call) const {
  auto it = failures_.find(call);
  if (it == failures_.end()) return std::nullopt;
  t_last_error = it->second.second;
  return it->second.first;
}

// The first matching rule in list order decides, so rules added at the head take precedence. A
// zero field matches anything, rules for other protocols or without the outbound bit are skipped,
// and a send that matches no rule passes.
SimulatedDriver::Route SimulatedDriver::route_locked(const Event& event) const {
  const std::uint8_t* local = event.info.local_address;
  const std::uint8_t* remote = event.datagram.remote.data();
  for (const RuleEx& rule : rules_) {
    if (rule.protocol != 0 && rule.protocol != kProtocolUdp) continue;
    if (rule.direction != 0 && (rule.direction & kDirectionOut) == 0) continue;
    if (rule.process_id != 0 && rule.process_id != event.info.process_id) continue;
    if (rule.ip_family != 0 && rule.ip_family != event.info.ip_family) continue;
    if (rule.local_port != 0 && rule.local_port != port_of(local)) continue;
    if (rule.remote_port != 0 && rule.remote_port != port_of(remote)) continue;
    auto [local_bytes, local_len] = address_bytes(local);
    if (!masked_equal(rule.local_ip_address, rule.local_ip_address_mask, local_bytes, local_len)) continue;
    auto [remote_bytes, remote_len] = address_bytes(remote);
    if (!masked_equal(rule.remote_ip_address, rule.remote_ip_address_mask, remote_bytes, remote_len)) continue;
    if (const std::u16string mask = rule_process_name(rule); !mask.empty()) {
      auto proc = processes_.find(event.info.process_id);
      // A name mask needs a known process image: a process not registered through set_process
      // never matches that rule.
      if (proc == processes_.end() || !wildcard_match(mask, proc->second)) continue;
    }
    return (rule.filtering_flag & kFilteringFlagFilter) != 0 ? Route::kFilter : Route::kPass;
  }
  return Route::kPass;
}

void SimulatedDriver::settle_detached_locked(Event& event) {
  // Only sends are settled; queued created and closed events are dropped.
  if (event.kind != Event::Kind::kSend) return;
  if (route_locked(event) == Route::kFilter) {
    blackholed_.push_back(std::move(event.datagram));
  } else {
    unfiltered_.push_back(std::move(event.datagram));
  }
}

// Runs without mu_ held. Created and closed events go straight to their callbacks. A send takes
// the lock only to route it, and calls udp_send after releasing it, so the callback can call back
// into the library, which locks mu_.
void SimulatedDriver::deliver(const EventHandlerTable* table, Event& event) {
  switch (event.kind) {
    case Event::Kind::kCreated:
      if (table->udp_created != nullptr) table->udp_created(event.id, &event.info);
      return;
    case Event::Kind::kClosed:
      if (table->udp_closed != nullptr) table->udp_closed(event.id, &event.info);
      return;
    case Event::Kind::kSend:
      break;
  }
  {
    std::lock_guard lk(mu_);
    if (route_locked(event) == Route::kPass) {
      unfiltered_.push_back(std::move(event.datagram));
      return;
    }
    // Counted once routed to filtering, even when the table has no udp_send.
    ++filtered_;
  }
  static const char kEmpty = 0;
  const auto& payload = event.datagram.payload;
  // An empty payload still gets a non-null buffer, with length 0.
  const char* buf = payload.empty() ? &kEmpty : reinterpret_cast<const char*>(payload.data());
  if (table->udp_send != nullptr) {
    table->udp_send(event.id, event.datagram.remote.data(), buf, static_cast<std::int32_t>(payload.size()),
                    options_pointer(event.datagram.options));
  }
}

// thread_start runs first on this thread and thread_end last. Events are delivered one at a time,
// and in_callback_ lets wait_idle wait for the delivery in progress to finish.
void SimulatedDriver::callback_thread_main(EventHandlerTable* table) {
  // Otherwise it would carry the name of whichever thread attached the client.
  pthread_setname_np(pthread_self(), kCallbackThreadName);
  if (table->thread_start != nullptr) table->thread_start();
  {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over pending events; any left are settled by detach.
      if (stopping_) break;
      Event event = std::move(queue_.front());
      queue_.pop_front();
      in_callback_ = true;
      lk.unlock();
      deliver(table, event);
      lk.lock();
      in_callback_ = false;
      cv_.notify_all();
    }
  }
  if (table->thread_end != nullptr) table->thread_end();
}

// The thread is moved out under the lock but joined outside it, because the thread needs mu_ to
// see stopping_ and leave. When called from the callback thread itself, it is detached instead of
// joined.
void SimulatedDriver::detach() {
  std::thread thread;
  {
    std::lock_guard lk(mu_);
    // When not attached or already stopping, this returns at once, so a second or nested detach
    // does nothing.
    if (table_ == nullptr || stopping_) return;
    stopping_ = true;
    thread = std::move(callback_thread_);
    cv_.notify_all();
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // nf_free from inside a callback: the thread ends on its own
  } else if (thread.joinable()) {
    thread.join();
  }
  std::lock_guard lk(mu_);
  table_ = nullptr;
  driver_name_.clear();
  // Queued sends are settled as if they had been sent while unattached; other queued events are
  // dropped.
  while (!queue_.empty()) {
    settle_detached_locked(queue_.front());
    queue_.pop_front();
  }
  stopping_ = false;
  cv_.notify_all();
}

// ---- the library's functions ----------------------------------------------

void nf_adjustProcessPriviledges() {
  auto& d = SimulatedDriver::instance();
  std::lock_guard lk(d.mu_);
  ++d.privilege_adjustments_;
}

void nf_setOptions(std::uint32_t thread_count, std::uint32_t flags) {
  auto& d = SimulatedDriver::instance();
  std::lock_guard lk(d.mu_);
  d.thread_count_ = thread_count;
  d.option_flags_ = flags;
}

// Checks run in order: forced failure, then already attached or null arguments with last error 0,
// then no service or a different driver name with kErrorFileNotFound, then a service that is not
// running with kErrorServiceNotActive.
std::int32_t nf_init(const char* driver_name, EventHandlerTable* table) {
  auto& d = SimulatedDriver::instance();
  std::lock_guard lk(d.mu_);
  if (auto forced = d.forced_locked(NfCall::kInit)) return *forced;
  if (d.table_ != nullptr || table == nullptr || driver_name == nullptr) {
    t_last_error = 0;
    return kStatusFail;
  }
  if (!d.service_ || driver_name != kSimulatedDriverName) {
    t_last_error = kErrorFileNotFound;
    return kStatusFail;
  }
  if (!d.service_->running) {
    t_last_error = kErrorServiceNotActive;
    return kStatusFail;
  }
  d.table_ = table;
  d.driver_name_ = driver_name;
  d.stopping_ = false;
  // The new thread calls thread_start and then blocks on mu_ until nf_init returns.
  d.callback_thread_ = std::thread([&d, table] { d.callback_thread_main(table); });
  return kStatusSuccess;
}

void nf_free() { SimulatedDriver::instance().detach(); }

std::int32_t nf_addRuleEx(const RuleEx* rule, std::int32_t to_head) {
  auto& d = SimulatedDriver::instance();
  std::lock_guard lk(d.mu_);
  if (auto forced = d.forced_locked(NfCall::kAddRule)) return *forced;
  if (d.table_ == nullptr) return kStatusNotInitialized;
  if (rule == nullptr) return kStatusFail;
  // A non-zero to_head puts the rule first, so route_locked checks it before every existing rule.
  if (to_head != 0) {
    d.rules_.insert(d.rules_.begin(), *rule);
  } else {
    d.rules_.push_back(*rule);
  }
  return kStatusSuccess;
}

std::int32_t nf_deleteRules() {
  auto& d = SimulatedDriver::instance();
  std::lock_guard lk(d.mu_);
  if (auto forced = d.forced_locked(NfCall::kDeleteRules)) return *forced;
  if (d.table_ == nullptr) return kStatusNotInitialized;
  d.rules_.clear();
  return kStatusSuccess;
}

std::int32_t nf_getUDPConnInfo(std::uint64_t id, UdpConnInfo* info) {
  auto& d = SimulatedDriver::instance();
  std::lock_guard lk(d.mu_);
  if (auto forced = d.forced_locked(NfCall::kGetUdpConnInfo)) return *forced;
  if (d.table_ == nullptr) return kStatusNotInitialized;
  if (info == nullptr) return kStatusFail;
  auto it = d.endpoints_.find(id);
  // Closed or never-opened ids give kStatusInvalidEndpointId.
  if (it == d.endpoints_.end()) return kStatusInvalidEndpointId;
  info->process_id = it->second.process_id;
  info->ip_family = it->second.ip_family;
  std::memcpy(info->local_address, it->second.local.data(), it->second.local.size());
  return kStatusSuccess;
}

// Returns 1 or 0, not a status. At most len units are copied and a NUL is added only if room
// remains: with len 4 and a six-unit path, four units come back without a terminator.
std::int32_t nf_getProcessNameFromKernel(std::uint32_t process_id, char16_t* buf, std::uint32_t len) {
  auto& d = SimulatedDriver::instance();
  std::lock_guard lk(d.mu_);
  // A forced failure here ignores its status value and just returns 0, with the last error set.
  if (d.forced_locked(NfCall::kGetProcessName)) return 0;
  if (buf == nullptr || len == 0) return 0;
  auto it = d.processes_.find(process_id);
  if (it == d.processes_.end()) return 0;
  const std::u16string& path = it->second;
  const std::size_t n = std::min<std::size_t>(len, path.size());
  std::copy_n(path.data(), n, buf);
  if (n < len) buf[n] = u'\0';
  return 1;
}

// Shared by both post functions: checks a forced failure, then attachment, then the arguments,
// then the endpoint id, and on success records a copy of the remote address, payload and options
// in the given list.
std::int32_t SimulatedDriver::post(NfCall call, std::vector<DriverDatagram>& into, std::uint64_t id,
                                  const std::uint8_t* remote_address, const char* buf, std::int32_t len,
                                  const UdpOptions* options) {
  std::lock_guard lk(mu_);
  if (auto forced = forced_locked(call)) return *forced;
  if (table_ == nullptr) return kStatusNotInitialized;
  if (remote_address == nullptr || len < 0 || (buf == nullptr && len > 0)) return kStatusFail;
  if (!endpoints_.contains(id)) return kStatusInvalidEndpointId;
  DriverDatagram out;
  out.endpoint_id = id;
  std::copy_n(remote_address, kRawAddressSize, out.remote.begin());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf);
  // With len 0 a null buf copies nothing.
  out.payload.assign(bytes, bytes + len);
  out.options = copy_options(options);
  into.push_back(std::move(out));
  return kStatusSuccess;
}

std::int32_t nf_udpPostSend(std::uint64_t id, const std::uint8_t* remote_address, const char* buf, std::int32_t len,
                            const UdpOptions* options) {
  auto& d = SimulatedDriver::instance();
  return d.post(NfCall::kUdpPostSend, d.posted_sends_, id, remote_address, buf, len, options);
}

std::int32_t nf_udpPostReceive(std::uint64_t id, const std::uint8_t* remote_address, const char* buf,
                               std::int32_t len, const UdpOptions* options) {
  auto& d = SimulatedDriver::instance();
  return d.post(NfCall::kUdpPostReceive, d.posted_receives_, id, remote_address, buf, len, options);
}

// Reports the most recent error set on the calling thread, not the latest error from any thread.
std::uint32_t nf_last_error() { return t_last_error; }

}  // namespace tolv::platform::nfapi
