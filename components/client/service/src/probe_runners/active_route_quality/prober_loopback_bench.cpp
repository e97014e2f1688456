// The prober over loopback for a while, with two alternatives probed beside
// the two routes in use, while 10,000 overlay data datagrams a second arrive
// on the overlay socket. Run once without and once with the prober: the
// difference of the two runs is the prober's share. Reported per run: CPU of
// this process (the prober and the data path stand-in; the peers run in a
// child process) in percent of a core, context switches of all its threads
// per second (wake-ups), resident memory, the heap in use and open
// descriptors at the start and the end, and the longest time an overlay
// datagram waited between its send and its handling by the data path stand-in
// (the stall). Seconds from TOLV_PROBER_BENCH_SECONDS (30), run-time threads
// from TOLV_PROBER_BENCH_THREADS (2, as the service).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "logging/capture.hpp"
#include "overlay_socket/overlay_socket.hpp"
#include "probe_runners/active_route_quality/active_route_quality.hpp"
#include "rt/ready_flag.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/chaos_emulation.hpp"
#include "util/process_figures.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

constexpr std::array<std::uint8_t, 8> kDataMagic{'T', 'O', 'L', 'V', 'D', 'A', 'T', 'A'};

struct CpuSeconds {
  double user = 0;
  double sys = 0;
};

CpuSeconds process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6, usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6};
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

// Readiness of the overlay socket as the data plane waits for it: one
// long-lived wait beside the handling task, raising a flag the task selects
// on, so that a wake-up builds and cancels no wait of its own.
boost::asio::awaitable<void> overlay_readiness(runtime_transport::SharedUdpSocket socket,
                                               std::shared_ptr<rt::ReadyFlag> readable) {
  for (;;) {
    auto wait = overlay_socket::wait_overlay_readable(*socket);
    if (co_await std::move(wait)) co_return;
    readable->raise();
    auto taken = readable->taken();
    co_await std::move(taken);
  }
}

// The data path's part: every datagram of the overlay socket is handled as it
// comes; probe replies go to the probe registry, the stamped data datagrams
// of the sender are timed.
boost::asio::awaitable<void> overlay_data_path(runtime_transport::SharedUdpSocket socket,
                                               std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry,
                                               std::shared_ptr<state::ClientCoreState> state,
                                               rt::CancellationToken token, std::shared_ptr<DataPathStats> stats) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto readable = std::make_shared<rt::ReadyFlag>();
  auto stop = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(executor, overlay_readiness(socket, readable),
                        boost::asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
  rt::Select select(executor, rt::Select::Order::biased);
  const std::size_t kCancel = select.add(token);
  select.add(*readable);
  transport::ProbeReplyScheduler held(64);
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    readable->take();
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
    auto wait = select.wait();
    if (co_await std::move(wait) == kCancel) break;
  }
  stop->emit(boost::asio::cancellation_type::terminal);
}

// The peers in a process of their own, so that the CPU and the context
// switches measured here are the prober's and the data path's alone: four
// overlay entry nodes that answer every probe request (00 06) with its reply
// (00 07), an egress node-echo responder, and the sender of 10 stamped data
// datagrams every millisecond towards the overlay socket.
class Peers {
 public:
  Peers() {
    for (auto& fd : fds_) {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
      socklen_t len = sizeof at;
      (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
      ports_.push_back(ntohs(at.sin_port));
    }
    int link[2];
    (void)::pipe(link);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(link[1]);
      serve(link[0]);
    }
    ::close(link[0]);
    to_child_ = link[1];
    for (int fd : fds_) ::close(fd);
  }
  ~Peers() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    ::close(to_child_);
  }
  util::SocketAddress entry(std::size_t i) const { return util::SocketAddress::v4({127, 0, 0, 1}, ports_[i]); }
  util::SocketAddress egress() const { return util::SocketAddress::v4({127, 0, 0, 1}, ports_[4]); }
  // Starts the data datagrams towards the overlay socket.
  void send_data_to(std::uint16_t port) { (void)::write(to_child_, &port, sizeof port); }

 private:
  [[noreturn]] void serve(int from_parent) {
    std::thread sender([from_parent] {
      std::uint16_t port = 0;
      if (::read(from_parent, &port, sizeof port) == sizeof port) send_data(port);
    });
    std::array<pollfd, 5> polled{};
    for (std::size_t i = 0; i < polled.size(); ++i) polled[i] = pollfd{fds_[i], POLLIN, 0};
    std::array<std::uint8_t, 64> in{};
    for (;;) {
      if (::poll(polled.data(), polled.size(), -1) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fds_[i], in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (i < 4) {
          if (n != 64 || in[1] != 0x06) continue;
          in[1] = 0x07;
          std::fill(in.begin() + 34, in.begin() + 38, 0);
          (void)::sendto(fds_[i], in.data(), in.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        } else {
          if (n < 26) continue;
          std::array<std::uint8_t, 64> out{};
          std::copy_n(in.begin(), 26, out.begin());
          out[1] = 0x05;
          (void)::sendto(fds_[i], out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
      }
    }
  }
  static void send_data(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    std::array<std::uint8_t, 16> datagram{};
    std::memcpy(datagram.data(), kDataMagic.data(), kDataMagic.size());
    for (;;) {
      for (int i = 0; i < 10; ++i) {
        const std::uint64_t now = steady_ns();
        std::memcpy(datagram.data() + 8, &now, sizeof now);
        (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      next.tv_nsec += 1'000'000;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }

  std::array<int, 5> fds_{};
  std::vector<std::uint16_t> ports_;
  pid_t child_ = -1;
  int to_child_ = -1;
};

int bench_seconds() {
  const char* env = std::getenv("TOLV_PROBER_BENCH_SECONDS");
  return env ? std::atoi(env) : 30;
}

// The peers, a run-time, the overlay socket with the data path stand-in on a
// thread of its own as the service's packet thread, and an active route over
// two overlay routes with two alternatives to probe.
struct LoopbackRig {
  LoopbackRig() {
    packets.start();
    runtime.start();
    data_path = rt::spawn(packets.executor(), "overlay data path",
                          overlay_data_path(socket, registry, state, token.clone(), stats));
    pb::ActiveRoute route;
    route.set_state(2);
    route.set_traffic_session_id("ts-bench");
    route.set_target_process("cs2.exe");
    route.set_game_server_addr("192.0.2.10:27015");
    route.set_egress_addr(peers.egress().to_string());
    route.set_egress_node_id("egress");
    route.set_destination_kind(3);
    individual_paths::BundleCandidate candidate{peers.egress(), "egress", {"egress", "", ""}, {}};
    for (std::uint64_t id = 1; id <= 4; ++id) {
      if (id <= 2) {
        auto* e = route.add_route_entries();
        e->set_route_id(id);
        e->set_entry_addr(peers.entry(id - 1).to_string());
      }
      candidate.routes.push_back({id, 2, {"n" + std::to_string(id), "", ""}, peers.entry(id - 1), {}});
    }
    state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
    state->sessions().set_alternative_route_probe_config(true);
    inputs.candidates = [candidate](state::Ipv4Bits) { return std::vector{candidate}; };
  }
  ~LoopbackRig() {
    token.cancel();
    (void)data_path.blocking_join();
  }
  static std::size_t threads() {
    const char* env = std::getenv("TOLV_PROBER_BENCH_THREADS");
    return env ? static_cast<std::size_t>(std::atoi(env)) : 2;  // the service's pool
  }

  Peers peers;  // before any thread of this process
  rt::Runtime packets{1, "packets"};  // outlives the pool, whose tasks hold its socket
  rt::Runtime runtime{threads()};
  std::shared_ptr<const rt::Clock> clock = state::system_state_clock();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(9, clock);
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry =
      std::make_shared<overlay_probe::OverlayProbeRegistry>(clock);
  runtime_transport::SharedUdpSocket socket = overlay_socket::open_overlay_socket(packets.executor()).value();
  rt::CancellationToken token;
  std::shared_ptr<DataPathStats> stats = std::make_shared<DataPathStats>();
  rt::JoinHandle<void> data_path;
  std::shared_ptr<std::atomic<std::uint64_t>> generations = std::make_shared<std::atomic<std::uint64_t>>(1);
  ProberInputs inputs{state, socket, registry, clock, {}, generations};
};

// Arguments: without (0) or with (1) the prober; without (0) or with (1) the
// 10,000 data datagrams a second.
void BM_ProberOnLoopback(benchmark::State& bench) {
  const bool with_prober = bench.range(0) != 0;
  const bool with_data = bench.range(1) != 0;
  const int seconds = bench_seconds();
  LoopbackRig rig;
  auto& [peers, packets, runtime, clock, state, registry, socket, token, stats, data_path, generations, inputs] = rig;
  logging::CaptureSink sink(logging::Level::kDebug);
  std::optional<NamedTask> prober;
  if (with_prober) prober = spawn_active_route_quality(runtime.executor(), inputs, token);
  if (with_data) peers.send_data_to(socket->local_endpoint().port());

  for (auto _ : bench) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start
    const double rss_start = static_cast<double>(util::resident_kib()) / 1024.0;
    const double heap_start = static_cast<double>(::mallinfo2().uordblks) / 1024.0;
    const double fds_start = static_cast<double>(util::open_fds());
    const CpuSeconds cpu_start = process_cpu_seconds();
    const double switches_start = context_switches();
    const std::uint64_t handled_start = stats->handled.load();
    stats->longest_wait_ns = 0;
    stats->over_1ms = 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const CpuSeconds cpu_end = process_cpu_seconds();
    const double user = cpu_end.user - cpu_start.user;
    const double sys = cpu_end.sys - cpu_start.sys;
    bench.counters["process_cpu_pct_of_core"] = (user + sys) / seconds * 100.0;
    bench.counters["user_pct_of_core"] = user / seconds * 100.0;
    bench.counters["sys_pct_of_core"] = sys / seconds * 100.0;
    bench.counters["wakeups_per_s"] = (context_switches() - switches_start) / seconds;
    bench.counters["rss_start_mib"] = rss_start;
    bench.counters["rss_end_mib"] = static_cast<double>(util::resident_kib()) / 1024.0;
    // The allocator's bytes in use: what RSS growth is made of, held or cached.
    bench.counters["heap_in_use_start_kib"] = heap_start;
    bench.counters["heap_in_use_end_kib"] = static_cast<double>(::mallinfo2().uordblks) / 1024.0;
    bench.counters["fds_start"] = fds_start;
    bench.counters["fds_end"] = static_cast<double>(util::open_fds());
    bench.counters["data_pps"] = static_cast<double>(stats->handled.load() - handled_start) / seconds;
    bench.counters["longest_stall_ms"] = static_cast<double>(stats->longest_wait_ns.load()) / 1e6;
    bench.counters["stalls_over_1ms"] = static_cast<double>(stats->over_1ms.load());
    const auto q = state->sessions().active_route_quality();
    bench.counters["generations"] = static_cast<double>(generations->load() - 1);
    for (const char* line : {"active probe flow stalled without pending correlation", "active probe flow failed",
                             "active probe observation failed", "alternative path probe unavailable"}) {
      if (const auto n = sink.find(line).size()) bench.counters[line] = static_cast<double>(n);
    }
    bench.counters["paths_listed"] = q->individual_paths_size();
    bench.counters["alternative_samples"] =
        q->individual_paths_size() > 2 ? q->individual_paths(2).metric().sample_count() : 0;
  }
  if (prober) {
    prober->token.cancel();
    (void)prober->handle.blocking_join();
  }
}
BENCHMARK(BM_ProberOnLoopback)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The prober's share of this process's CPU beside the 10,000 data datagrams a
// second, in one process: windows without and with the prober alternate, and
// the mean difference of their CPU is reported, so that the data path's own
// drift from one process to the next does not count. Window length in
// seconds from TOLV_PROBER_BENCH_WINDOW (10), pairs from TOLV_PROBER_BENCH_PAIRS (6).
void BM_ProberShareOnLoopback(benchmark::State& bench) {
  auto number = [](const char* name, int otherwise) {
    const char* env = std::getenv(name);
    return env ? std::atoi(env) : otherwise;
  };
  const int window = number("TOLV_PROBER_BENCH_WINDOW", 10);
  const int pairs = number("TOLV_PROBER_BENCH_PAIRS", 6);
  LoopbackRig rig;
  rig.peers.send_data_to(rig.socket->local_endpoint().port());
  logging::CaptureSink sink(logging::Level::kInfo);
  auto window_cpu = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past a start or a stop
    const CpuSeconds start = process_cpu_seconds();
    const double switches = context_switches();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const CpuSeconds end = process_cpu_seconds();
    return std::pair((end.user + end.sys - start.user - start.sys) / window * 100.0,
                     (context_switches() - switches) / window);
  };
  for (auto _ : bench) {
    double without = 0, with = 0, wakeups_without = 0, wakeups_with = 0;
    for (int i = 0; i < pairs; ++i) {
      const auto [cpu_off, wake_off] = window_cpu();
      rt::CancellationToken stop;
      NamedTask prober = spawn_active_route_quality(rig.runtime.executor(), rig.inputs, stop);
      const auto [cpu_on, wake_on] = window_cpu();
      stop.cancel();
      (void)prober.handle.blocking_join();
      without += cpu_off;
      with += cpu_on;
      wakeups_without += wake_off;
      wakeups_with += wake_on;
    }
    bench.counters["cpu_pct_of_core_without"] = without / pairs;
    bench.counters["cpu_pct_of_core_with"] = with / pairs;
    bench.counters["prober_share_pct_of_core"] = (with - without) / pairs;
    bench.counters["prober_wakeups_per_s"] = (wakeups_with - wakeups_without) / pairs;
  }
}
BENCHMARK(BM_ProberShareOnLoopback)->Iterations(1)->Unit(benchmark::kSecond);

// What the prober's plan costs at the least on this machine: one thread in a
// bare epoll loop with the same wake-ups, sends and reads and nothing else (a
// tick every 1/64 s sending four overlay copies and one direct probe, the
// delayed copy 10 ms later, and every reply read, the overlay ones as the
// data path reads them for the prober), towards an echo in a child process.
// Reported: that thread's CPU in percent of a core. Seconds as above.
void BM_PlanFloorOnLoopback(benchmark::State& bench) {
  const int seconds = bench_seconds();
  auto open_udp = [](sockaddr_in& bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return fd;
  };
  sockaddr_in echo{};
  const int echo_fd = open_udp(echo);
  const pid_t child = ::fork();  // before any thread of this process
  if (child == 0) {
    pollfd p{echo_fd, POLLIN, 0};
    std::array<std::uint8_t, 64> b{};
    for (;;) {
      ::poll(&p, 1, -1);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(echo_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) ::sendto(echo_fd, b.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  ::close(echo_fd);
  sockaddr_in unused{};
  const int overlay = open_udp(unused);
  const int direct = open_udp(unused);
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  clockid_t cpu_clock{};
  std::thread prober([&] {
    ::pthread_getcpuclockid(::pthread_self(), &cpu_clock);
    started = true;
    const int ep = ::epoll_create1(0);
    const int tick = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    const int delayed = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    const itimerspec every{{0, 15'625'000}, {0, 15'625'000}};
    ::timerfd_settime(tick, 0, &every, nullptr);
    for (const int fd : {tick, delayed, direct, overlay}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    const std::array<std::uint8_t, 64> packet{1};
    std::array<std::uint8_t, 64> b{};
    auto send_to_echo = [&](int fd) {
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&echo), sizeof echo);
    };
    while (!stop) {
      std::array<epoll_event, 4> events{};
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        std::uint64_t expirations = 0;
        if (fd == tick) {
          (void)::read(tick, &expirations, sizeof expirations);
          for (int k = 0; k < 4; ++k) send_to_echo(overlay);
          send_to_echo(direct);
          const itimerspec once{{0, 0}, {0, 10'000'000}};
          ::timerfd_settime(delayed, 0, &once, nullptr);
        } else if (fd == delayed) {
          (void)::read(delayed, &expirations, sizeof expirations);
          send_to_echo(overlay);
        } else {
          while (::recv(fd, b.data(), b.size(), 0) > 0) {
          }
        }
      }
    }
    ::close(tick);
    ::close(delayed);
    ::close(ep);
  });
  while (!started) std::this_thread::yield();
  auto cpu_seconds = [&] {
    timespec t{};
    ::clock_gettime(cpu_clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  for (auto _ : bench) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double start = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    bench.counters["floor_thread_cpu_pct_of_core"] = (cpu_seconds() - start) / seconds * 100.0;
  }
  stop = true;
  prober.join();
  ::close(overlay);
  ::close(direct);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_PlanFloorOnLoopback)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
