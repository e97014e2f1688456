/*
 * Tests row derivation against fake sysfs folders and runs the real lookup on the loopback
 * address. Each SysfsTree test gets its own root, created in SetUp and removed in TearDown. make()
 * writes only the files an Iface asks for.
 */
#include "platform/interface_lookup.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;

class SysfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep concurrent runs from sharing a folder.
    root_ = fs::temp_directory_path() / ("tolv_sysfs_" + std::to_string(::getpid()) + "_" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Field order matters because the case table fills it positionally.
  struct Iface {
    std::string type;  // empty: no file
    std::string devtype;
    bool wireless = false;
    bool tun_flags = false;
    bool device = false;
    std::string carrier;  // empty: unreadable
  };

  fs::path make(const std::string& name, const Iface& i) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    if (!i.type.empty()) std::ofstream(dir / "type") << i.type << "\n";
    // uevent is always written, so an empty devtype tests the no-DEVTYPE path rather than a
    // missing file.
    std::ofstream(dir / "uevent") << "INTERFACE=" << name << "\n" << (i.devtype.empty() ? "" : "DEVTYPE=" + i.devtype + "\n");
    if (i.wireless) fs::create_directories(dir / "wireless");
    if (i.tun_flags) std::ofstream(dir / "tun_flags") << "0x1002\n";
    // Any existing path serves as the link target, since only the link's existence is read.
    if (i.device) fs::create_directory_symlink(root_, dir / "device");
    if (!i.carrier.empty()) std::ofstream(dir / "carrier") << i.carrier << "\n";
    return dir;
  }

  fs::path root_;
};

TEST_F(SysfsTree, RowsDerivedFromInterfaceFolders) {
  struct Case {
    const char* name;
    Iface iface;
    InterfaceRow row;
  };
  // Rows are {type, tunnel_type, physical_medium_type, hardware_interface, connector_present}.
  const Case cases[] = {
      {"wired", {"1", "", false, false, true, "1"}, {6, 0, 14, true, true}},
      {"wired without link", {"1", "", false, false, true, "0"}, {6, 0, 14, true, false}},
      {"bridge port, no device", {"1", "bridge", false, false, false, "1"}, {6, 0, 14, false, true}},
      {"wifi by folder", {"1", "", true, false, true, "1"}, {71, 0, 9, true, true}},
      {"wifi by devtype", {"1", "wlan", false, false, true, ""}, {71, 0, 9, true, false}},
      {"modem", {"1", "wwan", false, false, true, "1"}, {243, 0, 8, true, true}},
      {"tap device", {"1", "", false, true, false, "1"}, {6, 1, 14, false, true}},
      {"tun device", {"65534", "", false, true, false, "1"}, {131, 1, 0, false, true}},
      {"wireguard", {"65534", "wireguard", false, false, false, ""}, {131, 1, 0, false, false}},
      {"ppp", {"512", "", false, false, false, "1"}, {23, 0, 0, false, true}},
      {"loopback", {"772", "", false, false, false, "1"}, {24, 0, 0, false, true}},
      {"infiniband", {"32", "", false, false, true, "1"}, {1, 0, 0, true, true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder (if0, if1, ...), so files from one case cannot leak into the
    // next.
    const auto row = interface_row_from_sysfs(make("if" + std::to_string(n++), c.iface));
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(*row, c.row);
  }
  // Failure cases: no type file, a non-numeric type, and a folder that does not exist.
  EXPECT_FALSE(interface_row_from_sysfs(make("notype", {})));
  EXPECT_FALSE(interface_row_from_sysfs(make("garbage", {"eth", "", false, false, false, ""})));
  EXPECT_FALSE(interface_row_from_sysfs(root_ / "missing"));
}

TEST(LinuxInterfaceLookup, LoopbackRoutesThroughTheLoopbackInterface) {
  auto lookup = linux_interface_lookup();
  // best_interface replaces port 0, so the connect still succeeds.
  const auto index = lookup->best_interface(util::SocketAddress::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(index) << index.error().display();
  const auto row = lookup->interface_row(*index);
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->type, 24u);
  // Index 0 names no interface, so if_indextoname fails.
  EXPECT_FALSE(lookup->interface_row(0));
}

}  // namespace
}  // namespace tolv::platform
