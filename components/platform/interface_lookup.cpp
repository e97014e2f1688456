/*
 * Finds the interface index that carries traffic to an address and derives a Windows-style
 * interface row from that interface's sysfs folder. best_interface connects a UDP socket so the
 * kernel picks a route, reads the chosen local address with getsockname, and matches it against
 * getifaddrs to get an index. interface_row turns the index into a name and hands that folder,
 * under the configured root, to interface_row_from_sysfs. That function maps the hardware type,
 * DEVTYPE and marker files to type codes.
 */
#include "platform/interface_lookup.hpp"

#include "platform/unique_fd.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace tolv::platform {

namespace {

namespace fs = std::filesystem;

// Interface types of the Windows row.
constexpr std::uint32_t kIfTypeOther = 1;
constexpr std::uint32_t kIfTypeEthernet = 6;
constexpr std::uint32_t kIfTypePpp = 23;
constexpr std::uint32_t kIfTypeLoopback = 24;
constexpr std::uint32_t kIfTypeIeee80211 = 71;
constexpr std::uint32_t kIfTypeTunnel = 131;
constexpr std::uint32_t kIfTypeWwanPp = 243;
constexpr std::uint32_t kTunnelTypeOther = 1;
constexpr std::uint32_t kMediumWirelessWan = 8;
constexpr std::uint32_t kMediumNative80211 = 9;
constexpr std::uint32_t kMedium8023 = 14;

// Returns only the first line without its newline, so a carrier file holding "1\n" compares equal
// to "1"; a missing or empty file gives nullopt.
std::optional<std::string> read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Empty when uevent is absent or has no DEVTYPE line; the 8 skipped characters are the length of
// "DEVTYPE=".
std::string devtype(const fs::path& dir) {
  std::ifstream in(dir / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return {};
}

bool is_tunnel_hardware_type(unsigned long arphrd) {
  switch (arphrd) {
    case 768:    // ARPHRD_TUNNEL
    case 769:    // ARPHRD_TUNNEL6
    case 776:    // ARPHRD_SIT
    case 778:    // ARPHRD_IPGRE
    case 823:    // ARPHRD_IP6GRE
    case 65534:  // ARPHRD_NONE: tun devices, WireGuard
      return true;
    default:
      return false;
  }
}

// Compares only the address bytes and ignores port and scope, since the kernel picks the local
// port; families other than IPv4 and IPv6 never match.
bool same_address(const sockaddr* a, const sockaddr_storage& local) {
  if (a == nullptr || a->sa_family != local.ss_family) return false;
  if (a->sa_family == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, sizeof(in_addr)) == 0;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

class LinuxInterfaceLookup final : public InterfaceLookup {
 public:
  explicit LinuxInterfaceLookup(fs::path sysfs_net) : sysfs_net_(std::move(sysfs_net)) {}

  std::expected<std::uint32_t, PlatformError> best_interface(const util::SocketAddress& target) override {
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    // Port 0 cannot be connected to; the route does not depend on the port.
    const std::uint16_t port = target.port() != 0 ? target.port() : 9;
    if (target.is_v4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&remote);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      const auto octets = target.v4_octets();
      std::memcpy(&sin->sin_addr, octets.data(), 4);
      remote_len = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&remote);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      sin6->sin6_flowinfo = htonl(target.flow_info());
      sin6->sin6_scope_id = target.scope_id();
      std::memcpy(&sin6->sin6_addr, target.v6_octets().data(), 16);
      remote_len = sizeof(sockaddr_in6);
    }
    const Fd sock(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return std::unexpected(PlatformError::from_errno("socket"));
    // A connect failure, such as no route to the target, is returned with its errno.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), remote_len) != 0) {
      return std::unexpected(PlatformError::from_errno("connect"));
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      return std::unexpected(PlatformError::from_errno("getsockname"));
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(PlatformError::from_errno("getifaddrs"));
    std::uint32_t index = 0;
    // Stops at the first interface holding the local address; if_nametoindex gives 0 on failure,
    // so the loop then keeps searching.
    for (const ifaddrs* it = list; it != nullptr && index == 0; it = it->ifa_next) {
      if (same_address(it->ifa_addr, local)) index = ::if_nametoindex(it->ifa_name);
    }
    ::freeifaddrs(list);
    // Index 0 is never a valid interface, so it doubles as not-found.
    if (index == 0) return std::unexpected(PlatformError{"no interface holds the route's local address", {}});
    return index;
  }

  std::expected<InterfaceRow, PlatformError> interface_row(std::uint32_t index) override {
    char name[IF_NAMESIZE] = {};
    // An unknown index, including 0, fails here with errno.
    if (::if_indextoname(index, name) == nullptr) return std::unexpected(PlatformError::from_errno("if_indextoname"));
    return interface_row_from_sysfs(sysfs_net_ / name);
  }

 private:
  fs::path sysfs_net_;
};

}  // namespace

std::expected<InterfaceRow, PlatformError> interface_row_from_sysfs(const fs::path& dir) {
  const auto type_text = read_line(dir / "type");
  // A folder without a type file, including one that does not exist, is rejected.
  if (!type_text) return std::unexpected(PlatformError{"read " + (dir / "type").string(), {}});
  unsigned long arphrd = 0;
  // stoul throws when the text has no leading digits; anything after the digits is ignored.
  try {
    arphrd = std::stoul(*type_text);
  } catch (const std::exception&) {
    return std::unexpected(PlatformError{"interface type not a number: " + *type_text, {}});
  }
  // Shared by the exists checks below, so a filesystem error makes a check false instead of
  // throwing.
  std::error_code ec;
  const std::string kind = devtype(dir);
  InterfaceRow row;
  // Checked before the hardware type, so type 1 with DEVTYPE=wlan or a wireless folder becomes 71
  // with medium 9 instead of ethernet.
  if (kind == "wlan" || fs::exists(dir / "wireless", ec)) {
    row.type = kIfTypeIeee80211;
    row.physical_medium_type = kMediumNative80211;
  } else if (kind == "wwan") {
    row.type = kIfTypeWwanPp;
    row.physical_medium_type = kMediumWirelessWan;
  } else if (arphrd == 1) {  // ARPHRD_ETHER
    row.type = kIfTypeEthernet;
    row.physical_medium_type = kMedium8023;
  } else if (arphrd == 512) {  // ARPHRD_PPP
    row.type = kIfTypePpp;
  } else if (arphrd == 772) {  // ARPHRD_LOOPBACK
    row.type = kIfTypeLoopback;
  } else if (is_tunnel_hardware_type(arphrd)) {
    row.type = kIfTypeTunnel;
  } else {
    row.type = kIfTypeOther;
  }
  // Tunnel type is set apart from row.type, so a tap device (type 1 with tun_flags) stays ethernet
  // 6 but gets tunnel type 1.
  if (fs::exists(dir / "tun_flags", ec) || row.type == kIfTypeTunnel || kind == "wireguard") {
    row.tunnel_type = kTunnelTypeOther;
  }
  row.hardware_interface = fs::exists(dir / "device", ec);
  // Unreadable while the interface is down.
  row.connector_present = read_line(dir / "carrier") == std::optional<std::string>("1");
  return row;
}

// sysfs_net is used only to locate interface folders; the route lookup does not read it.
std::unique_ptr<InterfaceLookup> linux_interface_lookup(fs::path sysfs_net) {
  return std::make_unique<LinuxInterfaceLookup>(std::move(sysfs_net));
}

}  // namespace tolv::platform
