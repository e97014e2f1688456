#include "rt/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/error.hpp>

namespace tolv::rt {

namespace {

namespace error = boost::asio::error;

// The codes Asio's resolver gives for the same failures, so that texts stay as they were.
boost::system::error_code lookup_error(int code, int saved_errno) {
  switch (code) {
    case EAI_AGAIN:
      return error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return error::invalid_argument;
    case EAI_FAIL:
      return error::no_recovery;
    case EAI_FAMILY:
      return error::address_family_not_supported;
    case EAI_MEMORY:
      return error::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      return error::host_not_found;
    case EAI_SERVICE:
      return error::service_not_found;
    case EAI_SOCKTYPE:
      return error::socket_type_not_supported;
    default:  // EAI_SYSTEM
      return {saved_errno, boost::system::system_category()};
  }
}

}  // namespace

BlockingPool& name_lookup_pool() {
  static BlockingPool* pool = new BlockingPool(kNameLookupThreads);  // never destroyed, like the shared pool
  return *pool;
}

std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code> look_up_tcp(
    const std::string& host, const std::string& port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  errno = 0;
  const int code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(), &hints,
                                 &found);
  if (code != 0) return std::unexpected(lookup_error(code, errno));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint endpoint;
    if (a->ai_addr == nullptr || a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) return std::unexpected(boost::system::error_code(error::host_not_found));
  return endpoints;
}

}  // namespace tolv::rt
