// The prober over loopback for a while, with two alternatives probed beside
// the two routes in use, while 10,000 overlay data datagrams a second arrive
// on the overlay socket. Run once without and once with the prober: the
// difference of the two runs is the prober's share. Reported per run: CPU of
// the whole process in percent of a core, context switches of all its
// threads per second (wake-ups), resident memory at the start and the end,
// and the longest time an overlay datagram waited between its send and its
// handling by the data path stand-in (the stall). Seconds from
// TOLV_PROBER_BENCH_SECONDS (30).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "overlay_socket/overlay_socket.hpp"
#include "probe_runners/active_route_quality/active_route_quality.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/chaos_emulation.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using runtime_transport::test::EchoNode;
constexpr std::array<std::uint8_t, 8> kDataMagic{'T', 'O', 'L', 'V', 'D', 'A', 'T', 'A'};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Voluntary and involuntary context switches of every thread of the process.
double context_switches() {
  double total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
  }
  ::closedir(tasks);
  return total;
}

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct DataPathStats {
  std::atomic<std::uint64_t> handled{0};
  std::atomic<std::uint64_t> longest_wait_ns{0};
  std::atomic<std::uint64_t> over_1ms{0};
};

// The data path's part: every datagram of the overlay socket is handled as it
// comes; probe replies go to the probe registry, the stamped data datagrams
// of the sender are timed.
boost::asio::awaitable<void> overlay_data_path(runtime_transport::SharedUdpSocket socket,
                                               std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry,
                                               std::shared_ptr<state::ClientCoreState> state,
                                               rt::CancellationToken token, std::shared_ptr<DataPathStats> stats) {
  using namespace boost::asio::experimental::awaitable_operators;
  transport::ProbeReplyScheduler held(64);
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    for (;;) {
      auto got = overlay_socket::try_receive_overlay_datagram(*socket, buffer);
      if (!got) {
        if (got.error().value() == EAGAIN || got.error().value() == EWOULDBLOCK) break;
        continue;
      }
      if (got->length == 16 && std::memcmp(buffer.data(), kDataMagic.data(), kDataMagic.size()) == 0) {
        std::uint64_t sent = 0;
        std::memcpy(&sent, buffer.data() + 8, sizeof sent);
        const std::uint64_t waited = steady_ns() - sent;
        stats->handled.fetch_add(1, std::memory_order_relaxed);
        if (waited > 1'000'000) stats->over_1ms.fetch_add(1, std::memory_order_relaxed);
        std::uint64_t longest = stats->longest_wait_ns.load(std::memory_order_relaxed);
        while (waited > longest && !stats->longest_wait_ns.compare_exchange_weak(longest, waited)) {
        }
        continue;
      }
      transport::delay_probe_reply_by_chaos(held, std::span<const std::uint8_t>(buffer.data(), got->length),
                                            got->source, *registry, *state);
    }
    auto r = co_await (token.cancelled() || overlay_socket::wait_overlay_readable(*socket));
    if (r.index() == 0) co_return;
  }
}

// An overlay entry node that answers every probe request (00 06) with its
// reply (00 07) and keeps nothing but a count, so the process grows only by
// what the prober keeps.
class EntryReflector {
 public:
  EntryReflector() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~EntryReflector() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  util::SocketAddress address() const { return util::SocketAddress::v4({127, 0, 0, 1}, port_); }
  std::uint64_t requests() const { return requests_.load(); }

 private:
  void run() {
    std::array<std::uint8_t, 64> in{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 64 || in[1] != 0x06) continue;
      requests_.fetch_add(1, std::memory_order_relaxed);
      in[1] = 0x07;
      std::fill(in.begin() + 34, in.begin() + 38, 0);
      (void)::sendto(fd_, in.data(), in.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread thread_;
};

// 10 stamped datagrams every millisecond towards the overlay socket.
class DataSender {
 public:
  explicit DataSender(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { run(); });
  }
  ~DataSender() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void run() {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    std::array<std::uint8_t, 16> datagram{};
    std::memcpy(datagram.data(), kDataMagic.data(), kDataMagic.size());
    while (!stop_) {
      for (int i = 0; i < 10; ++i) {
        const std::uint64_t now = steady_ns();
        std::memcpy(datagram.data() + 8, &now, sizeof now);
        (void)::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
      }
      next.tv_nsec += 1'000'000;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }
  int fd_ = -1;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Argument: 0 without the prober, 1 with it.
void BM_ProberOnLoopback(benchmark::State& bench) {
  const bool with_prober = bench.range(0) != 0;
  const char* env = std::getenv("TOLV_PROBER_BENCH_SECONDS");
  const int seconds = env ? std::atoi(env) : 30;
  rt::test::TestRuntime runtime;
  auto clock = state::system_state_clock();
  auto state = state::new_client_core_state(9, clock);
  auto registry = std::make_shared<overlay_probe::OverlayProbeRegistry>(clock);
  auto socket = overlay_socket::open_overlay_socket(runtime.ex()).value();
  rt::CancellationToken token;
  auto stats = std::make_shared<DataPathStats>();
  auto data_path =
      rt::spawn(runtime.ex(), "overlay data path", overlay_data_path(socket, registry, state, token.clone(), stats));
  std::array<EntryReflector, 4> entries;
  EchoNode egress;

  pb::ActiveRoute route;
  route.set_state(2);
  route.set_traffic_session_id("ts-bench");
  route.set_target_process("cs2.exe");
  route.set_game_server_addr("192.0.2.10:27015");
  route.set_egress_addr(egress.address().to_string());
  route.set_egress_node_id("egress");
  route.set_destination_kind(3);
  individual_paths::BundleCandidate candidate{egress.address(), "egress", {"egress", "", ""}, {}};
  for (std::uint64_t id = 1; id <= 4; ++id) {
    if (id <= 2) {
      auto* e = route.add_route_entries();
      e->set_route_id(id);
      e->set_entry_addr(entries[id - 1].address().to_string());
    }
    candidate.routes.push_back({id, 2, {"n" + std::to_string(id), "", ""}, entries[id - 1].address(), {}});
  }
  state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
  state->sessions().set_alternative_route_probe_config(true);
  ProberInputs inputs{state, socket, registry, clock, [candidate](state::Ipv4Bits) { return std::vector{candidate}; },
                      nullptr};
  std::optional<NamedTask> prober;
  if (with_prober) prober = spawn_active_route_quality(runtime.ex(), inputs, token);
  DataSender sender(socket->local_endpoint().port());

  for (auto _ : bench) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start
    const double rss_start = resident_mib();
    const double cpu_start = process_cpu_seconds();
    const double switches_start = context_switches();
    const std::uint64_t handled_start = stats->handled.load();
    stats->longest_wait_ns = 0;
    stats->over_1ms = 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    bench.counters["process_cpu_pct_of_core"] = (process_cpu_seconds() - cpu_start) / seconds * 100.0;
    bench.counters["wakeups_per_s"] = (context_switches() - switches_start) / seconds;
    bench.counters["rss_start_mib"] = rss_start;
    bench.counters["rss_end_mib"] = resident_mib();
    bench.counters["data_pps"] = static_cast<double>(stats->handled.load() - handled_start) / seconds;
    bench.counters["longest_stall_ms"] = static_cast<double>(stats->longest_wait_ns.load()) / 1e6;
    bench.counters["stalls_over_1ms"] = static_cast<double>(stats->over_1ms.load());
    const auto q = state->sessions().active_route_quality();
    bench.counters["paths_listed"] = q->individual_paths_size();
    bench.counters["alternative_requests"] = static_cast<double>(entries[2].requests());
  }
  token.cancel();
  if (prober) (void)prober->handle.blocking_join();
  (void)data_path.blocking_join();
}
BENCHMARK(BM_ProberOnLoopback)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
