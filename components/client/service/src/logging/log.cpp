/*
 * Routes each structured event to the installed logger (console and/or file) and to every live
 * CaptureSink. The logger sits behind one atomic pointer that emit reads without locking, while
 * one registry mutex guards the capture list, the retired loggers and every capture's stored
 * events. detail::g_max_level caches the most verbose level any logger or capture accepts, so the
 * inline enabled() can reject most calls before reaching enabled_slow. Installing, uninstalling,
 * constructing a CaptureSink and destroying one each update that cache under the same lock.
 */
#include "logging/log.hpp"
#include "logging/emit_fields.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "logging/capture.hpp"
#include "logging/format.hpp"
#include "logging/logger.hpp"

namespace tolv::logging {

namespace detail {
// Holds a Level's numeric value, and 0 when nothing accepts events, which makes enabled() reject
// every level because kError is 1. Only recompute_max_level writes it, under the registry lock;
// readers use relaxed loads.
std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

// Lets this file's free functions reach CaptureSink's private filter and event list. Every caller
// that touches the events holds the registry mutex.
struct CaptureAccess {
  static const Filter& filter(const CaptureSink& c) { return c.filter_; }
  static std::vector<CapturedEvent>& events(CaptureSink& c) { return c.events_; }
  static const std::vector<CapturedEvent>& events(const CaptureSink& c) { return c.events_; }
};

namespace {

// Wraps the whole config so a logger can be swapped with one atomic pointer exchange.
struct Dispatch {
  LoggerConfig config;
};

// Installed loggers are never freed: a thread may still be reading the one that was
// just replaced. Installs happen once per process (a few times in tests).
struct Registry {
  std::mutex mutex;
  std::vector<Dispatch*> retired;
  std::vector<CaptureSink*> captures;
};

// Allocated once and never destroyed, so a CaptureSink destroyed during static teardown can still
// lock it.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Null while no logger is installed. g_capture_count follows captures.size() so emit and
// enabled_slow can skip the lock when there are no captures.
std::atomic<const Dispatch*> g_dispatch{nullptr};
std::atomic<int> g_capture_count{0};

// Caller holds the registry lock.
void recompute_max_level(Registry& r) {
  std::uint8_t max = 0;
  // Example: a logger filter up to kInfo (3) and one capture up to kTrace (5) give 5, so trace
  // events still reach the slow check.
  if (const Dispatch* d = g_dispatch.load(std::memory_order_acquire)) max = d->config.filter.max_level();
  for (const CaptureSink* c : r.captures) max = std::max(max, CaptureAccess::filter(*c).max_level());
  detail::g_max_level.store(max, std::memory_order_relaxed);
}

void replace_dispatch(Dispatch* next) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The acq_rel exchange pairs with the acquire loads in emit, so a reader that sees the new
  // pointer also sees its fully built config.
  const Dispatch* prev = g_dispatch.exchange(next, std::memory_order_acq_rel);
  if (prev != nullptr) r.retired.push_back(const_cast<Dispatch*>(prev));
  recompute_max_level(r);
}

// Runs with the lock held, so captures cannot be added, removed or read mid-delivery. Each capture
// gets its own owned strings because the event's views last only for the emit call.
void deliver_to_captures(const Event& event, std::chrono::system_clock::time_point now) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (CaptureSink* c : r.captures) {
    if (!CaptureAccess::filter(*c).enabled(event.level, event.target)) continue;
    CapturedEvent e{event.level, std::string(event.target), std::string(event.message), {}, {}};
    for (const Field& f : event.fields) {
      e.fields.push_back({std::string(f.name), field_display(f), f.value.kind()});
    }
    fmt::memory_buffer line;
    append_event_line(line, event, now, false);
    e.line.assign(line.data(), line.size());
    CaptureAccess::events(*c).push_back(std::move(e));
  }
}

}  // namespace

namespace detail {

// Reached only after the level passed g_max_level. It asks the logger's filter first without
// locking and takes the lock only when some capture exists.
bool enabled_slow(Level level, std::string_view target) noexcept {
  if (const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
      d != nullptr && d->config.filter.enabled(level, target)) {
    return true;
  }
  if (g_capture_count.load(std::memory_order_acquire) == 0) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return std::any_of(r.captures.begin(), r.captures.end(), [&](const CaptureSink* c) {
    return CaptureAccess::filter(*c).enabled(level, target);
  });
}

}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  // The initializer list's storage lives until this call returns, which covers the borrowed span.
  emit_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) noexcept {
  try {
    const auto now = std::chrono::system_clock::now();
    const Event event{level, target, message, fields};
    const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
    if (d != nullptr && d->config.filter.enabled(level, target)) {
      const LoggerConfig& c = d->config;
      fmt::memory_buffer plain;
      // The plain line is built only for the file or for an uncolored console. A colored console
      // gets its own line formatted with color on.
      if (c.file || (c.console && !c.console->color)) append_event_line(plain, event, now, false);
      if (c.console) {
        fmt::memory_buffer colored;
        if (c.console->color) append_event_line(colored, event, now, true);
        const auto& line = c.console->color ? colored : plain;
        // Each line is flushed at once, so console output is not held back in the stdio buffer.
        std::fwrite(line.data(), 1, line.size(), c.console->stream);
        std::fflush(c.console->stream);
      }
      if (c.file) c.file->try_write(std::string(plain.data(), plain.size()));
    }
    // Captures see the event even when the logger's filter rejected it, because each capture
    // applies its own filter in deliver_to_captures.
    if (g_capture_count.load(std::memory_order_acquire) > 0) deliver_to_captures(event, now);
  } catch (...) {
    // Logging never takes the caller down; an event that can't be built is lost.
  }
}

void install_logger(LoggerConfig config) { replace_dispatch(new Dispatch{std::move(config)}); }

void uninstall_logger() { replace_dispatch(nullptr); }

// Returns the display text of the first field with that name, so a duplicate name yields the
// earlier value.
std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.text;
  }
  return std::nullopt;
}

CaptureSink::CaptureSink(Level max) : CaptureSink(Filter::everything(max)) {}

// Registering raises g_max_level to this filter's level, so macros stop short-circuiting the
// levels it wants.
CaptureSink::CaptureSink(Filter filter) : filter_(std::move(filter)) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(this);
  g_capture_count.fetch_add(1, std::memory_order_acq_rel);
  recompute_max_level(r);
}

// Removal happens under the lock, so no delivery can write into this sink once the destructor has
// returned.
CaptureSink::~CaptureSink() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.captures, this);
  g_capture_count.fetch_sub(1, std::memory_order_acq_rel);
  recompute_max_level(r);
}

// Returns a copy taken under the lock, so a test can read it while other threads keep logging.
std::vector<CapturedEvent> CaptureSink::events() const {
  std::lock_guard lock(registry().mutex);
  return events_;
}

std::vector<CapturedEvent> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(registry().mutex);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

bool CaptureSink::contains(std::string_view message) const { return !find(message).empty(); }

void CaptureSink::clear() {
  std::lock_guard lock(registry().mutex);
  events_.clear();
}

}  // namespace tolv::logging
