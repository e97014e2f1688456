#pragma once

// Host names looked up on the service's own threads. A library that resolves in the
// background does it on a thread of its own, which has no name and no signal stack, so
// a fault there leaves no crash record; a lookup here runs getaddrinfo on a thread of
// name_lookup_pool():
//
//   const auto caller = rt::name_lookup_pool().new_caller();  // once per client
//   auto lookup = rt::name_lookup_pool().look_up(caller, {.host = host, .port = port});
//   auto found = co_await std::move(lookup);
//
// getaddrinfo cannot be stopped, and a resolver may leave it hanging for many seconds:
// an abandoned wait leaves the lookup to end on its own, and the pool's threads are
// never joined (exit waits for none). So that a name answered at once never waits
// behind names a resolver leaves hanging, the pool starts a thread for each lookup, up
// to its cap; one caller's lookups take at most a few of them (the rest of its names
// wait for its own to end), and a name asked again while it is looked up shares that
// lookup. A thread idle for a few seconds ends.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tolv::rt {

// A TCP name: `host` and `port` (a number or a service name), `family` AF_UNSPEC,
// AF_INET or AF_INET6.
struct NameQuery {
  std::string host;
  std::string port;
  int family = AF_UNSPEC;
};

// The addresses in the resolver's order, or why there are none, in Asio's words (as its
// resolver gives them).
using NameAnswer = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>;

// getaddrinfo for a TCP connection to the query's name. Blocks.
NameAnswer look_up_tcp(const NameQuery& query);
inline NameAnswer look_up_tcp(const std::string& host, const std::string& port, int family = AF_UNSPEC) {
  return look_up_tcp(NameQuery{host, port, family});
}

struct NameLookupLimits {
  // Threads at most, all callers together.
  std::size_t max_threads = 16;
  // Lookups of one caller under way at once.
  std::size_t per_caller = 4;
  // A thread with nothing to look up for this long ends.
  std::chrono::milliseconds idle_exit{5000};
};

class NameLookupPool {
 public:
  // Blocks; called on a pool thread, several at once.
  using Resolver = std::function<NameAnswer(const NameQuery&)>;
  // Hears the answer on the thread that looked it up.
  using Done = std::move_only_function<void(const NameAnswer&)>;
  using Caller = std::uint64_t;
  struct State;  // implementation

  explicit NameLookupPool(Resolver resolver, NameLookupLimits limits = {});
  // Lookups not started yet answer boost::asio::error::operation_aborted; those under
  // way end on their threads.
  ~NameLookupPool();
  NameLookupPool(const NameLookupPool&) = delete;
  NameLookupPool& operator=(const NameLookupPool&) = delete;

  // A caller of its own, whose lookups count against their own limit.
  Caller new_caller();

  // Looks `query` up for `caller` and calls `done` with the answer. The same name asked
  // while it is looked up or waits (host in any ASCII case) gets that lookup's answer.
  void submit(Caller caller, NameQuery query, Done done);
  // submit() awaited. Cancelling the wait leaves the lookup to end on its own.
  boost::asio::awaitable<NameAnswer> look_up(Caller caller, NameQuery query);

  // Replaces the resolver for lookups that start from now on (tests of the modules that
  // look names up stand in a slow one).
  void set_resolver(Resolver resolver);

  struct Counts {
    std::size_t threads = 0;  // alive, idle ones included
    std::size_t running = 0;  // lookups under way
    std::size_t waiting = 0;  // lookups waiting for their caller's turn or a thread
  };
  [[nodiscard]] Counts counts() const;

 private:
  std::shared_ptr<State> state_;
};

// The process's lookups: look_up_tcp on threads named "tolv-lookup". Built on first use
// and never torn down.
NameLookupPool& name_lookup_pool();

}  // namespace tolv::rt
