#include "error_monitoring/error_monitoring.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "error_monitoring/crash_event.hpp"
#include "error_monitoring/crash_record.hpp"
#include "error_monitoring/loaded_modules.hpp"
#include "error_monitoring/redaction.hpp"
#include "logging/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/own_file.hpp"
#include "rt/spawn.hpp"
#include "rt/thread.hpp"
#include "tls/http_client.hpp"
#include "util/ascii.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::error_monitoring {
namespace {

namespace json = boost::json;

constexpr std::string_view kLogTarget = "tolv_service::error_monitoring";
// How often the transport thread, when idle, looks for libraries loaded since.
constexpr std::chrono::seconds kLoadedModulesCheck{10};

struct Stage {
  std::string_view name;
  std::string_view error_code;
};
constexpr std::array<Stage, 5> kStages = {{{"startup", "client_core_startup_failed"},
                                           {"configure", "client_core_configure_failed"},
                                           {"runtime_start", "client_core_runtime_start_failed"},
                                           {"grpc_serve", "client_core_grpc_serve_failed"},
                                           {"fatal", "client_core_fatal_error"}}};

std::optional<std::string> read_env(const platform::EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = util::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The one client of the process: scrubs and queues events, and sends them from its
// transport thread.
class ReportingClient {
 public:
  ReportingClient(Dsn dsn, std::string release, tls::HttpClientOptions options)
      : dsn_(std::move(dsn)), release_(std::move(release)), options_(std::move(options)) {
    thread_ = rt::start_thread("tolv-crash-send", [this] { run(); });
  }
  ~ReportingClient() { shutdown(std::chrono::milliseconds(0)); }

  const std::string& release() const { return release_; }

  void set_scope_tags(std::vector<std::pair<std::string, std::string>> tags) {
    std::lock_guard lock(mutex_);
    scope_tags_ = std::move(tags);
  }
  std::vector<std::pair<std::string, std::string>> scope_tags() const {
    std::lock_guard lock(mutex_);
    return scope_tags_;
  }

  // False when the queue is full or closed: the event is dropped.
  bool capture(json::object event) {
    std::string envelope = event_envelope(scrub_crash_event(std::move(event)));
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= kTransportQueueCapacity) return false;
    queue_.push_back(std::move(envelope));
    wake_.notify_all();
    return true;
  }

  // Waits until everything queued was sent, at most `limit`.
  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !sending_; });
  }

  void shutdown(std::chrono::milliseconds limit) {
    flush(limit);
    {
      std::lock_guard lock(mutex_);
      if (closed_ && !thread_.joinable()) return;
      closed_ = true;
      queue_.clear();
      wake_.notify_all();
    }
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    auto http = tls::new_http_client(options_);
    auto guard = boost::asio::make_work_guard(io_);
    for (;;) {
      std::string envelope;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, kLoadedModulesCheck, [this] { return closed_ || !queue_.empty(); })) {
          lock.unlock();
          // A safe point: a crash record names a library loaded since start-up too.
          refresh_loaded_modules();
          continue;
        }
        if (closed_) return;
        envelope = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
      }
      tls::HttpRequest request;
      request.method = tls::HttpMethod::Post;
      request.url = envelope_url(dsn_);
      request.body = std::move(envelope);
      request.headers.push_back({"X-Sentry-Auth", auth_header(dsn_), true});
      request.headers.push_back({"Content-Type", "application/x-sentry-envelope"});
      request.timeout = std::chrono::seconds(5);
      request.max_body_bytes = 64 * 1024;
      // A failed delivery is dropped: reporting never retries or blocks the service.
      auto sent = boost::asio::co_spawn(io_, http->send(std::move(request)), boost::asio::use_future);
      io_.run_one();
      while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !io_.stopped()) io_.run_one();
      {
        std::lock_guard lock(mutex_);
        sending_ = false;
        if (queue_.empty()) idle_.notify_all();
      }
      if (io_.stopped()) return;
    }
  }

  Dsn dsn_;
  std::string release_;
  tls::HttpClientOptions options_;
  boost::asio::io_context io_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool closed_ = false;
  std::vector<std::pair<std::string, std::string>> scope_tags_;
  std::thread thread_;
};

namespace {

std::mutex hub_mutex;
std::shared_ptr<ReportingClient> hub;  // guarded by hub_mutex

std::shared_ptr<ReportingClient> current_client() {
  std::lock_guard lock(hub_mutex);
  return hub;
}

// The pending-record path for the signal handler, written once at start-up.
std::array<char, 4096> pending_path{};
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::array<std::string_view, kFatalSignals.size()> kFatalSignalNames = {"SIGSEGV", "SIGBUS", "SIGILL",
                                                                                  "SIGFPE", "SIGABRT"};
std::array<struct sigaction, kFatalSignals.size()> previous_actions{};
std::terminate_handler previous_terminate = nullptr;

void capture_crash(std::string_view type, std::string value, std::string_view level) {
  auto client = current_client();
  if (!client) return;
  EventFacts facts{.level = std::string(level),
                   .message = std::string(type),
                   .fingerprint = {"client-core", std::string(type)},
                   .tags = client->scope_tags(),
                   .exception_type = std::string(type),
                   .exception_value = std::move(value),
                   .stack = current_stack()};
  client->capture(build_event(facts, client->release()));
}

void on_task_failure(const rt::JoinError& error) {
  capture_crash("TaskFailure", error.task + " task failed: " + error.reason, "fatal");
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what += ": " + std::string(e.what());
    } catch (...) {
      what += ": unknown exception";
    }
  }
  capture_crash("Terminate", what, "fatal");
  if (auto client = current_client()) client->flush(kShutdownFlushTime);
  // The abort below is this crash, already reported: no pending record for it.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// `recording` is set by the first thread in the handler, `recorded` once its record is
// whole. The handler stays installed until then, so another thread that crashes meanwhile,
// with the same signal too, comes here and waits for the record before it ends the process.
std::atomic<bool> recording{false};
std::atomic<bool> recorded{false};

// Only async-signal-safe calls from here on: no allocation, lock or stdio. It runs on
// the thread's signal stack, so a stack overflow leaves its record too. The record
// starts "SIGSEGV (11)" (crash_record.hpp).
void on_fatal_signal(int signal_number, siginfo_t*, void* context) {
  if (recording.exchange(true)) {
    // Bounded: the recording thread may itself have crashed again in the handler.
    for (int i = 0; i < 200 && !recorded.load(); ++i) {
      const timespec step{0, 10'000'000};
      ::nanosleep(&step, nullptr);
    }
  } else if (pending_path[0] != '\0') {
    // Made anew: whatever holds the name (a link, a FIFO) is never written through.
    ::unlink(pending_path.data());
    const int fd = ::open(pending_path.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string_view name = "signal";
      for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        if (kFatalSignals[i] == signal_number) name = kFatalSignalNames[i];
      }
      write_crash_record(fd, name, signal_number, context);
      ::close(fd);
    }
  }
  recorded.store(true);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);
}

void install_crash_capture(const std::optional<std::filesystem::path>& data_dir) {
  pending_path.fill('\0');
  if (data_dir) {
    const std::string path = (*data_dir / kPendingCrashFile).string();
    if (path.size() < pending_path.size()) std::memcpy(pending_path.data(), path.data(), path.size());
  }
  prepare_crash_record();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    ::sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  }
  previous_terminate = std::set_terminate(&on_terminate);
  rt::set_task_failure_observer(&on_task_failure);
}

void remove_crash_capture() {
  rt::set_task_failure_observer(nullptr);
  std::set_terminate(previous_terminate);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &previous_actions[i], nullptr);
  pending_path.fill('\0');
}

// A record that does not decode, or anything but a small regular file at its name, is
// no record to send: named once and kept aside, so that neither the next start names it
// again nor the next crash finds its name taken.
void ignore_pending_crash(const std::filesystem::path& path, std::string_view problem) {
  auto kept = platform::keep_aside(path);
  TOLV_WARN(kLogTarget, "pending crash record ignored",
            {{"error", problem},
             {"kept_as", kept ? kept->string() : std::string()},
             {"keep_aside_error", kept ? std::string() : kept.error().message()}});
}

// A record left by a fatal signal of an earlier run becomes an event and goes.
void send_pending_crash(const std::filesystem::path& path) {
  auto record = platform::read_own_file(path, kMaxPendingCrashBytes);
  std::error_code ignored;
  if (!record) {
    if (record.error().problem == platform::OwnFileProblem::kMissing) return;
    if (record.error().refused()) return ignore_pending_crash(path, record.error().display());
    // The system would not let it be read: nothing to send, nor to keep.
    std::filesystem::remove(path, ignored);
    TOLV_WARN(kLogTarget, "pending crash record ignored", {{"error", record.error().display()}});
    return;
  }
  refresh_loaded_modules();  // names the frames of a library loaded since start-up too
  auto crash = read_crash_record(*record);
  if (!crash) return ignore_pending_crash(path, fmt::format("{}: {}", path.string(), crash.error()));
  std::filesystem::remove(path, ignored);
  auto client = current_client();
  if (!client) return;
  EventFacts facts{.level = "fatal",
                   .message = "FatalSignal",
                   .fingerprint = {"client-core", "FatalSignal"},
                   .tags = client->scope_tags(),
                   .exception_type = "FatalSignal",
                   .exception_value = "previous run ended by " + crash->signal(),
                   .stack = std::move(crash->stack)};
  client->capture(build_event(facts, client->release()));
}

bool reporting_enabled(bool cli, const std::optional<std::string>& environment, const std::optional<std::string>& release,
                       const std::optional<std::string>& dsn) {
  return !cli && environment && environment->size() == 4 && util::ascii_lower(*environment) == "prod" && release && dsn;
}

}  // namespace

ReportingGuard::ReportingGuard(std::shared_ptr<ReportingClient> client) : client_(std::move(client)) {}

ReportingGuard::~ReportingGuard() { close(kShutdownFlushTime); }

void ReportingGuard::close(std::chrono::milliseconds limit) {
  if (!client_) return;
  {
    std::lock_guard lock(hub_mutex);
    if (hub == client_) {
      remove_crash_capture();
      hub.reset();
    }
  }
  client_->shutdown(std::max(limit, std::chrono::milliseconds(0)));
  client_.reset();
}

std::optional<ReportingGuard> init_error_monitoring(bool cli, const platform::EnvLookup& env) {
  const auto environment = read_env(env, "CORVAN_SENTRY_ENVIRONMENT");
  const auto release = trimmed_nonempty(read_env(env, "CORVAN_SENTRY_RELEASE"));
  const auto dsn_text = trimmed_nonempty(read_env(env, "CORVAN_SENTRY_DSN"));
  const auto desktop_release = trimmed_nonempty(read_env(env, "CORVAN_DESKTOP_RELEASE"));
  if (!reporting_enabled(cli, environment, release, dsn_text)) return std::nullopt;
  auto dsn = parse_dsn(*dsn_text);
  if (!dsn) return std::nullopt;
  auto client = std::make_shared<ReportingClient>(std::move(*dsn), *release, tls::HttpClientOptions{});
  std::optional<std::filesystem::path> data_dir;
  if (auto dir = platform::resolve_service_data_dir(env)) {
    // The signal handler can only open a file, not make its folder.
    (void)platform::create_private_directories(*dir);
    data_dir = std::move(*dir);
  }
  {
    std::lock_guard lock(hub_mutex);
    if (hub) return std::nullopt;  // one client per process
    hub = client;
    install_crash_capture(data_dir);
  }
  set_crash_scope_tags(desktop_release);
  return ReportingGuard(std::move(client));
}

void send_pending_crash_report() {
  std::filesystem::path path;
  {
    std::lock_guard lock(hub_mutex);
    if (!hub || pending_path[0] == '\0') return;
    path = pending_path.data();
  }
  send_pending_crash(path);
}

void set_crash_scope_tags(std::optional<std::string_view> desktop_release) {
  auto client = current_client();
  if (!client) return;
  std::vector<std::pair<std::string, std::string>> tags = {{"runtime", "client-core"}};
  if (desktop_release && !desktop_release->empty()) tags.emplace_back("desktop_release", *desktop_release);
  client->set_scope_tags(std::move(tags));
}

void report_client_core_failure(std::uint8_t stage, std::string_view message, const platform::EnvLookup& env) {
  auto client = current_client();
  if (!client || stage >= kStages.size()) return;
  const Stage& s = kStages[stage];
  std::vector<std::pair<std::string, std::string>> tags = {
      {"runtime", "client-core"}, {"error_code", std::string(s.error_code)}, {"stage", std::string(s.name)}};
  if (auto desktop_release = trimmed_nonempty(read_env(env, "CORVAN_DESKTOP_RELEASE"))) {
    tags.emplace_back("desktop_release", std::move(*desktop_release));
  }
  EventFacts facts{.level = stage == 4 ? "fatal" : "error",
                   .message = std::string(s.error_code),
                   .fingerprint = {"client-core", std::string(s.error_code)},
                   .tags = std::move(tags),
                   .exception_type = "ClientCoreFailure",
                   .exception_value = redact_sensitive_text(message),
                   .stack = current_stack()};
  client->capture(build_event(facts, client->release()));
}

}  // namespace tolv::error_monitoring
