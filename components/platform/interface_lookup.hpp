#pragma once
// Which local interface carries traffic to an address, and what kind of
// interface it is: the stand-in for the best-interface query and the
// interface row. Only the row fields the access-network classification reads
// are kept, with the values the Windows row would carry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "platform/error.hpp"
#include "util/socket_address.hpp"

namespace tolv::platform {

struct InterfaceRow {
  std::uint32_t type = 0;                  // IF_TYPE_* (6 ethernet, 71 802.11, 131 tunnel, ...)
  std::uint32_t tunnel_type = 0;           // TUNNEL_TYPE_*, 0 = none
  std::uint32_t physical_medium_type = 0;  // NdisPhysicalMedium* (14 802.3, 9 native 802.11, 8 wireless WAN)
  bool hardware_interface = false;
  bool connector_present = false;
  friend bool operator==(const InterfaceRow&, const InterfaceRow&) = default;
};

class InterfaceLookup {
 public:
  virtual ~InterfaceLookup() = default;
  // The index of the interface the best route to `target` leaves through.
  virtual std::expected<std::uint32_t, PlatformError> best_interface(const util::SocketAddress& target) = 0;
  virtual std::expected<InterfaceRow, PlatformError> interface_row(std::uint32_t index) = 0;
};

// Linux: the route is found by connecting a UDP socket (no packet is sent)
// and matching its local address with getifaddrs; the row is derived from
// the interface's folder under `sysfs_net`.
std::unique_ptr<InterfaceLookup> linux_interface_lookup(std::filesystem::path sysfs_net = "/sys/class/net");

// The row of one interface folder (`type`, `uevent` DEVTYPE, `wireless/`,
// `tun_flags`, `device`, `carrier`).
std::expected<InterfaceRow, PlatformError> interface_row_from_sysfs(const std::filesystem::path& interface_dir);

}  // namespace tolv::platform
