// Client bootstrap GETs of a 50 KB answer from a loopback server, 1,000 per run, by 1
// or 16 callers at once: through get_client_bootstrap (our libcurl-on-Asio client with
// the request conventions and the JSON decode) and through a bare libcurl multi handle
// (the same transfers, nothing else), and through our HTTP client alone. Counters: requests per second, the median and
// 99th-percentile latency, and the TCP connections the server accepted (reuse keeps it
// at most the number of callers).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "control_plane/client_bootstrap.hpp"
#include "control_plane/testing/fake_control_plane.hpp"
#include "state/client_core_state.hpp"

namespace {

namespace asio = boost::asio;
using tolv::control_plane::testing::FakeControlPlane;
using tolv::control_plane::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

// The total number of requests per run, split among the callers.
constexpr int kRequests = 1000;
const std::string kPath(tolv::control_plane::kClientBootstrapPath);

// About 50 KB of a valid answer.
std::string bootstrap_body() {
  std::string body = R"({"bypassCidrs":[)";
  for (int i = 0; body.size() < 50 * 1024; ++i) {
    if (i > 0) body += ',';
    body += "\"10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
            std::to_string(i & 255) + "/32\"";
  }
  body += "]}";
  return body;
}

// Created once with `new` and never deleted, so both benchmarks share one server and its script
// for the whole process.
FakeControlPlane& server() {
  static FakeControlPlane* s = [] {
    auto* created = new FakeControlPlane(tolv::control_plane::testing::FakeTls::None, 4);
    created->script("GET", "/v1/client/bootstrap", ScriptedReply{.body = bootstrap_body()});
    return created;
  }();
  return *s;
}

// Per-request latencies in milliseconds, sorted.
void report(benchmark::State& state, std::vector<double> latencies_ms, double seconds, std::size_t connections) {
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Index floor(q * n), clamped to the last element; with 1,000 samples p50 reads index 500 and
  // p99 reads index 990.
  const auto at = [&](double q) {
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  // The number of samples divided by wall-clock seconds for the whole run.
  state.counters["req_per_s"] = static_cast<double>(latencies_ms.size()) / seconds;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["tcp_connections"] = static_cast<double>(connections);
}

class Runtime {
 public:
  explicit Runtime(int threads) {
    // Each thread runs the same io_context, so coroutines can resume on any of them.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    // Dropping the guard lets run() return once queued work drains; joining before io_ is
    // destroyed keeps the threads from touching a dead context.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  // Declared after io_ because its initializer needs io_'s executor, and members are initialized
  // in declaration order.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

void BM_ClientBootstrap(benchmark::State& state) {
  // range(0) gives the number of concurrent callers; range(1) chooses the decoding path (1) or the
  // raw HTTP send (0).
  const int callers = static_cast<int>(state.range(0));
  FakeControlPlane& srv = server();
  Runtime runtime(4);
  auto core = tolv::state::new_client_core_state(1);
  // A basic session pointing at the loopback fake server, shared by every run.
  core->api().set_basic_api_session(srv.base_url(), "YmVuY2g6YmVuY2g=");
  for (auto _ : state) {
    // A new client per run: a new pool, so the connections counted are this run's.
    auto client = tolv::control_plane::new_api_client(core, false);
    // Connections are counted as the difference across the run, because the server object lives
    // across runs.
    const std::size_t connections_before = srv.connections_accepted();
    std::vector<double> latencies;
    latencies.reserve(kRequests);
    // Callers finish on up to four io threads, so the latencies and `failed` are written under
    // this lock.
    std::mutex latencies_mutex;
    bool failed = false;
    const bool decode = state.range(1) != 0;
    auto caller = [&](int share) -> asio::awaitable<void> {
      for (int i = 0; i < share; ++i) {
        const auto started = Clock::now();
        bool answer = true;
        if (decode) {
          answer = (co_await tolv::control_plane::get_client_bootstrap(
                        client, core->api().current_api_session(), "00000000-0000-4000-8000-000000000000"))
                       .has_value();
        } else {
          tolv::tls::HttpRequest request;
          request.url = srv.base_url() + kPath;
          // Success requires a response, status 200 and no body error; the body is not decoded.
          auto sent = co_await client->http_client->send(std::move(request));
          answer = sent && sent->status == 200 && !sent->body_error;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        std::lock_guard lock(latencies_mutex);
        if (!answer) failed = true;
        latencies.push_back(ms);
      }
    };
    const auto started = Clock::now();
    std::vector<std::future<void>> done;
    for (int c = 0; c < callers; ++c) {
      // For example, 1,000 requests over 16 callers gives 62 remainder 8, so callers 0 to 7 send
      // 63 and the rest send 62.
      const int share = kRequests / callers + (c < kRequests % callers ? 1 : 0);
      done.push_back(asio::co_spawn(runtime.io(), caller(share), asio::use_future));
    }
    // get() blocks the benchmark thread and rethrows anything a caller coroutine threw.
    for (auto& f : done) f.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Any failed request discards the run's counters.
    if (failed) {
      state.SkipWithError("a bootstrap request failed");
      return;
    }
    report(state, std::move(latencies), seconds, srv.connections_accepted() - connections_before);
  }
}

// Size of the body received; libcurl hands it over in pieces.
std::size_t count_body(char*, std::size_t size, std::size_t n, void* userp) {
  // Only grows the string's length and ignores the data pointer, so just the body size is tracked.
  // Returning size * n tells libcurl that every byte was taken; any other value aborts the
  // transfer.
  static_cast<std::string*>(userp)->resize(static_cast<std::string*>(userp)->size() + size * n);
  return size * n;
}

void BM_BareLibcurl(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  FakeControlPlane& srv = server();
  const std::string url = srv.base_url() + kPath;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    const std::size_t connections_before = srv.connections_accepted();
    CURLM* multi = curl_multi_init();
    // One slot per concurrent caller; its easy handle is re-added for each new request.
    struct Slot {
      CURL* easy = nullptr;
      std::string body;
      Clock::time_point started;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(callers));
    int started_requests = 0;
    auto start = [&](Slot& slot) {
      slot.body.clear();
      slot.started = Clock::now();
      curl_multi_add_handle(multi, slot.easy);
      ++started_requests;
    };
    for (Slot& slot : slots) {
      slot.easy = curl_easy_init();
      curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
      // Forces HTTP/1.1, so concurrency comes from separate connections rather than multiplexing.
      curl_easy_setopt(slot.easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, &count_body);
      curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.body);
      // Stores the slot's address so a completion message can be mapped back to its slot; `slots`
      // is never resized, so the address stays valid.
      curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
    }
    std::vector<double> latencies;
    latencies.reserve(kRequests);
    bool failed = false;
    const auto run_started = Clock::now();
    // Starts up to `callers` transfers at once.
    for (Slot& slot : slots) {
      if (started_requests < kRequests) start(slot);
    }
    int running = 1;
    while (latencies.size() < static_cast<std::size_t>(kRequests)) {
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Slot* slot = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
        if (msg->data.result != CURLE_OK) failed = true;
        // The handle must be removed before the same easy handle can be added again to restart it.
        curl_multi_remove_handle(multi, slot->easy);
        // Measured when the completion is read, so this includes up to one poll wait.
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - slot->started).count());
        if (started_requests < kRequests) start(*slot);
      }
      if (failed) break;
      // Waits at most 100 ms for socket activity before driving the transfers again.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - run_started).count();
    for (Slot& slot : slots) {
      curl_multi_remove_handle(multi, slot.easy);
      curl_easy_cleanup(slot.easy);
    }
    curl_multi_cleanup(multi);
    if (failed) {
      state.SkipWithError("a libcurl transfer failed");
      return;
    }
    report(state, std::move(latencies), seconds, srv.connections_accepted() - connections_before);
  }
}

// Second argument 0: the HTTP client alone, without the conventions and the decode.
BENCHMARK(BM_ClientBootstrap)->Args({1, 1})->Args({16, 1})->Args({1, 0})->Args({16, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each configuration runs once with kRequests requests; real time is used because the work happens
// on other threads.
BENCHMARK(BM_BareLibcurl)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
