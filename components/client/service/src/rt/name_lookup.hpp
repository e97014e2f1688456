#pragma once

// Host names looked up on the service's own threads. A library that resolves in the
// background does it on a thread of its own, which has no name and no signal stack, so
// a fault there leaves no crash record; a lookup here runs getaddrinfo as a job on
// name_lookup_pool() instead:
//
//   auto job = rt::spawn_blocking("api name lookup",
//                                 [host, port] { return rt::look_up_tcp(host, port); },
//                                 rt::name_lookup_pool());
//   auto found = co_await std::move(job);
//
// getaddrinfo cannot be stopped: an abandoned wait leaves the job to end on its own.

#include <sys/socket.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "rt/blocking.hpp"

namespace tolv::rt {

// A pool of its own: lookups that the resolver never answers hold up only other
// lookups, not the shared pool's jobs.
inline constexpr std::size_t kNameLookupThreads = 4;
BlockingPool& name_lookup_pool();

// getaddrinfo for a TCP connection to `host` and `port` (a number or a service name),
// `family` AF_UNSPEC, AF_INET or AF_INET6: the addresses in the resolver's order, or
// why there are none, in Asio's words (as its resolver gives them). Blocks.
std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code> look_up_tcp(
    const std::string& host, const std::string& port, int family = AF_UNSPEC);

}  // namespace tolv::rt
