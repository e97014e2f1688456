/*
 * Exercises the registry through Registry and RegistryKey against a hive in a fresh temporary
 * directory for each test. Values round-trip with type and bytes, and names fold ASCII case but
 * keep their first spelling. Missing names and wrong types give the expected statuses, and refused
 * names create nothing. Damaged hives and lock files are kept aside once and then replaced.
 * Escaped names survive a rewrite byte for byte, system errors keep their errno and concurrent
 * writers lose nothing. The damaged-hive and round-trip tests share the global notices vector
 * through the stored-file observer.
 */
#include "platform/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/atomic_file.hpp"
#include "util/temp_dir.hpp"

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;

// Narrows each int to a byte, so test data can be written as small literals.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  Registry hive() const { return Registry(dir_ / "registry" / "HKEY_CURRENT_USER"); }

  // The ASSERTs end only this helper on failure; the calling test goes on and fails at its next
  // check.
  void set(std::string_view key, std::string_view name, RegistryType type, std::vector<std::uint8_t> data) {
    auto opened = hive().create_key(key);
    ASSERT_TRUE(opened) << opened.error().display();
    auto written = opened->set_value(name, type, data);
    ASSERT_TRUE(written) << written.error().display();
  }

  // Reads the hive file as raw bytes, so tests can compare its exact text.
  std::string file_text() const {
    std::ifstream in(hive().file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  util::TempDir dir_{"tolv-registry"};
};

// The empty name with no data checks that both the default value and an empty hex field read back.
TEST_F(RegistryTest, ValuesSurviveReopeningWithTypeAndBytes) {
  set("Software\\Tolv\\Startup", "StartTunnel", RegistryType::kDword, bytes({1, 0, 0, 0}));
  set("Software\\Tolv\\Startup", "Blob", RegistryType::kBinary, bytes({0, 0x25, 0x22, 0x5d, 0x0a, 0xff}));
  set("Software\\Tolv\\Startup", "", RegistryType::kBinary, {});  // the key's default value, empty

  const Registry again(hive().file());
  auto dword = again.get_value("Software\\Tolv\\Startup", "StartTunnel", RegistryTypes::kDword);
  ASSERT_TRUE(dword) << dword.error().display();
  EXPECT_EQ(dword->type, RegistryType::kDword);
  EXPECT_EQ(dword->data, bytes({1, 0, 0, 0}));

  auto blob = again.get_value("Software\\Tolv\\Startup", "Blob", RegistryTypes::kBinary);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->data, bytes({0, 0x25, 0x22, 0x5d, 0x0a, 0xff}));

  auto empty = again.get_value("Software\\Tolv\\Startup", "", RegistryTypes::kBinary);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  set("Software\\Tolv", "Value", RegistryType::kBinary, bytes({1}));
  set("SOFTWARE\\tolv", "VALUE", RegistryType::kBinary, bytes({2}));

  auto read = hive().get_value("software\\TOLV", "value", RegistryTypes::kBinary);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data, bytes({2}));
  // The second write replaced the data, yet the file keeps the first spelling of both key and
  // name, with 02 as the data.
  EXPECT_NE(file_text().find("[Software\\Tolv]\n\"Value\"=3:02\n"), std::string::npos) << file_text();
}

TEST_F(RegistryTest, MissingValueOrKeyIsFileNotFound) {
  set("Software\\Tolv", "Present", RegistryType::kBinary, bytes({1}));

  for (auto [key, name] : std::vector<std::pair<std::string, std::string>>{
           {"Software\\Tolv", "Absent"}, {"Software\\Other", "Present"}}) {
    auto read = hive().get_value(key, name, RegistryTypes::kBinary);
    ASSERT_FALSE(read) << key << " " << name;
    EXPECT_EQ(read.error().code, RegistryStatus::kFileNotFound);
    EXPECT_TRUE(is_registry_not_found(read.error().code));
    // os_text joins the category's message with the status number.
    EXPECT_EQ(read.error().os_text(), "The registry key or value does not exist. (os error 2)");

    auto deleted = hive().delete_value(key, name);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().code, RegistryStatus::kFileNotFound);
  }
  // Not even the file exists yet for a fresh hive.
  const Registry fresh(dir_ / "elsewhere" / "HKEY_CURRENT_USER");
  auto read = fresh.get_value("Software\\Tolv", "Present", RegistryTypes::kBinary);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, RegistryStatus::kFileNotFound);
  // A missing hive reads as empty without taking the lock, so no directory is made.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));  // reads create nothing
}

TEST_F(RegistryTest, TypedReadsRefuseOtherTypesAndWrongSizes) {
  set("K", "text", RegistryType::kString, bytes({'a', 0, 0, 0}));
  set("K", "short dword", RegistryType::kDword, bytes({1, 0, 0}));
  set("K", "qword", RegistryType::kQword, bytes({5, 0, 0, 0, 0, 0, 0, 0}));

  struct Case {
    const char* name;
    RegistryTypes accepted;
    RegistryStatus status;
  };
  // A string read as DWORD and a QWORD read as DWORD or binary both fail on type. The 3-byte DWORD
  // passes the type check and fails on size.
  for (const Case& c : {Case{"text", RegistryTypes::kDword, RegistryStatus::kUnsupportedType},
                        Case{"qword", RegistryTypes::kDword | RegistryTypes::kBinary, RegistryStatus::kUnsupportedType},
                        Case{"short dword", RegistryTypes::kDword, RegistryStatus::kDatatypeMismatch}}) {
    auto read = hive().get_value("K", c.name, c.accepted);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().code, c.status) << c.name;
  }
  auto unsupported = hive().get_value("K", "text", RegistryTypes::kDword);
  EXPECT_EQ(unsupported.error().os_text(), "Data of this type is not supported. (os error 1630)");

  auto qword = hive().get_value("K", "qword", RegistryTypes::kDword | RegistryTypes::kQword);
  ASSERT_TRUE(qword);
  EXPECT_EQ(qword->type, RegistryType::kQword);
}

TEST_F(RegistryTest, StringValuesAreHandedOutTerminated) {
  set("K", "terminated", RegistryType::kString, bytes({'a', 0, 0, 0}));
  set("K", "bare", RegistryType::kString, bytes({'a', 0}));
  set("K", "odd", RegistryType::kString, bytes({'a', 0, 'b'}));
  // 4 bytes ending in a NUL unit stay as they are, the bare unit gains {0,0}, and the odd 3 bytes
  // are padded to 4 before {0,0} is added.
  EXPECT_EQ(hive().get_value("K", "terminated", RegistryTypes::kString)->data, bytes({'a', 0, 0, 0}));
  EXPECT_EQ(hive().get_value("K", "bare", RegistryTypes::kString)->data, bytes({'a', 0, 0, 0}));
  EXPECT_EQ(hive().get_value("K", "odd", RegistryTypes::kString)->data, bytes({'a', 0, 'b', 0, 0, 0}));
}

TEST_F(RegistryTest, RefusesBadKeyPathsValueNamesAndOversizedValues) {
  // Paths in order: empty, holding "..", only "..", ending in ".", with a doubled backslash, a
  // leading backslash and a trailing one, holding a NUL, and with a segment that is not UTF-8.
  for (std::string_view path : std::vector<std::string_view>{"", "Software\\..\\Tolv", "..", "Software\\.", "Software\\\\Tolv", "\\Software",
                                "Software\\", std::string_view("Soft\0ware", 9), "Software\\\xFF"}) {
    auto opened = hive().create_key(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().code, RegistryStatus::kInvalidParameter) << path;
    auto read = hive().get_value(path, "v", RegistryTypes::kBinary);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().code, RegistryStatus::kInvalidParameter) << path;
  }
  // Every refusal came before the lock, so not even the hive file was created.
  EXPECT_FALSE(fs::exists(hive().file()));

  auto key = hive().create_key("Software\\Tolv");
  ASSERT_TRUE(key);
  // A NUL inside the name, and a lone UTF-8 lead byte.
  for (std::string_view name : {std::string_view("a\0b", 3), std::string_view("\xC3")}) {
    auto set = key->set_value(name, RegistryType::kBinary, {});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, RegistryStatus::kInvalidParameter);
    EXPECT_EQ(hive().get_value("Software\\Tolv", name, RegistryTypes::kBinary).error().code,
              RegistryStatus::kInvalidParameter);
    EXPECT_EQ(hive().delete_value("Software\\Tolv", name).error().code, RegistryStatus::kInvalidParameter);
  }

  // The limit itself is accepted. One byte over is refused, and the stored value stays at the
  // limit.
  const std::vector<std::uint8_t> at_limit(kMaxRegistryValueSize, 0xab);
  const std::vector<std::uint8_t> over_limit(kMaxRegistryValueSize + 1, 0xab);
  ASSERT_TRUE(key->set_value("big", RegistryType::kBinary, at_limit));
  auto over = key->set_value("big", RegistryType::kBinary, over_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, RegistryStatus::kInvalidParameter);
  EXPECT_EQ(hive().get_value("Software\\Tolv", "big", RegistryTypes::kBinary)->data.size(), kMaxRegistryValueSize);
}

TEST_F(RegistryTest, DeleteRemovesOnlyThatValue) {
  set("K", "a", RegistryType::kBinary, bytes({1}));
  set("K", "b", RegistryType::kBinary, bytes({2}));
  ASSERT_TRUE(hive().delete_value("k", "A"));
  EXPECT_EQ(hive().get_value("K", "a", RegistryTypes::kBinary).error().code, RegistryStatus::kFileNotFound);
  EXPECT_EQ(hive().get_value("K", "b", RegistryTypes::kBinary)->data, bytes({2}));
}

// What the stored-file observer heard.
std::vector<StoredFileNotice> notices;
void record_notice(const StoredFileNotice& notice) { notices.push_back(notice); }

// A hive that does not decode, or is no plain file of sensible size, would refuse every
// read and write for good: the call that finds it keeps it aside (once, told to the
// observer) and reads an empty hive; the next write starts a new one. No wait on a FIFO,
// no read from a device, nothing written through a link. The same for the lock file.
TEST_F(RegistryTest, AHiveThatDoesNotDecodeIsKeptAsideAndReadAsEmpty) {
  // The victim file lets the test check afterwards that no link planted at the hive or lock was
  // written through.
  const fs::path file = hive().file();
  const fs::path lock = file.string() + ".lock";
  std::ofstream(dir_ / "victim") << "victim";
  set("Software\\Tolv\\Startup", "StartTunnel", RegistryType::kDword, bytes({1, 0, 0, 0}));
  // A valid hive's text, used as the base for the truncated and prefixed cases.
  const std::string sound = file_text();
  const auto write = [&](std::string_view text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; };
  const struct {
    const char* name;
    std::function<void()> plant;
    fs::file_type kept;
    fs::path at;  // the file kept aside: the hive's by default
  } cases[] = {
      {"empty", [&] { write(""); }, fs::file_type::regular, {}},
      {"NULs", [&] { write(std::string(sound.size(), '\0')); }, fs::file_type::regular, {}},
      {"cut in half", [&] { write(sound.substr(0, sound.size() / 2)); }, fs::file_type::regular, {}},
      {"not UTF-8", [&] { write("tolv-registry 1\n[Software\\T\xc3(lv]\n"); }, fs::file_type::regular, {}},
      {"\\xFF first", [&] { write("\xff" + sound); }, fs::file_type::regular, {}},
      {"no header", [&] { write("not a registry\n"); }, fs::file_type::regular, {}},
      {"value outside a key", [&] { write("tolv-registry 1\n\"v\"=3:00\n"); }, fs::file_type::regular, {}},
      {"odd hex", [&] { write("tolv-registry 1\n[K]\n\"v\"=3:0\n"); }, fs::file_type::regular, {}},
      {"unknown type", [&] { write("tolv-registry 1\n[K]\n\"v\"=9:00\n"); }, fs::file_type::regular, {}},
      {"last line cut", [&] { write("tolv-registry 1\n[K]"); }, fs::file_type::regular, {}},
      {"link", [&] { fs::create_symlink(dir_ / "victim", file); }, fs::file_type::symlink, {}},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, fs::file_type::fifo, {}},
      {"folder with files", [&] { fs::create_directories(file / "inner"); }, fs::file_type::directory, {}},
      {"past 16 MiB", [&] { write("tolv-registry 1\n" + std::string(16 << 20, '\n')); }, fs::file_type::regular, {}},
      {"folder at the lock", [&] { fs::create_directories(lock / "inner"); }, fs::file_type::directory, lock},
      {"link at the lock", [&] { fs::create_symlink(dir_ / "victim", lock); }, fs::file_type::symlink, lock},
  };
  // Each case's single notice must reach the observer, so it is installed for the whole loop and
  // removed after.
  set_stored_file_observer(&record_notice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh directory holding no hive and no lock file.
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    c.plant();
    const fs::path at = c.at.empty() ? file : c.at;
    notices.clear();

    // For hive cases the read finds the damage, keeps the file aside under the lock and then finds
    // nothing. For lock cases the hive is simply absent, and only create_key, which takes the
    // lock, meets the planted lock file.
    auto read = hive().get_value("Software\\Tolv\\Startup", "StartTunnel", RegistryTypes::kDword);
    auto made = hive().create_key("Software\\Tolv");
    if (at == file) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, RegistryStatus::kFileNotFound) << read.error().display();
    }
    ASSERT_TRUE(made) << made.error().display();
    // Only the first call notices; the second call finds nothing left to keep aside.
    ASSERT_EQ(notices.size(), 1u) << "told once";
    EXPECT_EQ(notices[0].kind, StoredFileNotice::Kind::kKeptAside);
    EXPECT_EQ(notices[0].path, at);
    EXPECT_FALSE(notices[0].problem.empty());
    EXPECT_EQ(notices[0].kept_as.parent_path(), file.parent_path());
    EXPECT_TRUE(notices[0].kept_as.filename().string().starts_with(at.filename().string() + ".unreadable-"));
    // symlink_status shows that a link was moved aside as a link, not followed.
    EXPECT_EQ(fs::symlink_status(notices[0].kept_as).type(), c.kept);

    set("Software\\Tolv\\Startup", "StartTunnel", RegistryType::kDword, bytes({0, 0, 0, 0}));
    EXPECT_EQ(hive().get_value("Software\\Tolv\\Startup", "StartTunnel", RegistryTypes::kDword)->data,
              bytes({0, 0, 0, 0}));
    // After a normal write, both hive and lock are plain files again.
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(fs::symlink_status(lock).type(), fs::file_type::regular);
    EXPECT_EQ(notices.size(), 1u);
  }
  set_stored_file_observer(nullptr);
  std::ifstream victim(dir_ / "victim");
  // Content unchanged proves that nothing was written through the planted links.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
  // The directory stays owner-only, and the rewritten hive has mode 0600.
  EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// What the hive's reader accepts, its writer writes back to read the same: each hive is
// read, changed and written, and the written one reads again with every value of the first,
// nothing kept aside. Names that are not UTF-8 (which no caller can give) stay escaped.
TEST_F(RegistryTest, AHiveReadAndChangedIsWrittenBackToReadTheSame) {
  // Each case writes a hive by hand, reads it, sets a value, and compares the rewritten file, then
  // does the same again to show that the text is stable.
  const std::string header = "tolv-registry 1\n";
  const std::string startup = "[Software\\Tolv\\Startup]\n\"StartTunnel\"=4:01000000\n";
  const std::string changed = "[Software\\Tolv\\Startup]\n\"Changed\"=3:07\n\"StartTunnel\"=4:01000000\n";
  const struct {
    const char* name;
    std::string read;     // beside the StartTunnel value
    std::string written;  // the whole hive after the change
  } cases[] = {
      {"a key path holding a byte that is not UTF-8", "[%FF]\n\"v\"=3:01\n", changed + "[%FF]\n\"v\"=3:01\n"},
      {"a value name holding a lone lead byte", "[K]\n\"%C3\"=3:01\n\"a%c3%a9%e2%82\"=3:02\n",
       "[K]\n\"a\xC3\xA9%E2%82\"=3:02\n\"%C3\"=3:01\n" + changed},
      {"an overlong form and a surrogate", "[K\\%C0%80]\n\"%ED%A0%80\"=3:01\n",
       "[K\\%C0%80]\n\"%ED%A0%80\"=3:01\n" + changed},
      {"UTF-8 names raw and escaped", "[Caf\xC3\xA9]\n\"n\xC3\xA9\"=3:01\n[Th%C3%A9]\n\"%F0%9F%99%82\"=3:02\n",
       "[Caf\xC3\xA9]\n\"n\xC3\xA9\"=3:01\n" + changed + "[Th\xC3\xA9]\n\"\xF0\x9F\x99\x82\"=3:02\n"},
      {"bytes the writer escapes, written raw", "[a]b\"c]\n\"t\tab\"\"=3:01\n",
       "[a%5Db%22c]\n\"t%09ab%22\"=3:01\n" + changed},
      {"escapes of bytes that need none", "[A%5cB]\n\"%41\"=3:01\n", "[A\\B]\n\"A\"=3:01\n" + changed},
  };
  set_stored_file_observer(&record_notice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    fs::remove_all(hive().file().parent_path());
    fs::create_directories(hive().file().parent_path());
    std::ofstream(hive().file(), std::ios::binary) << header << c.read << startup;
    const auto start_tunnel = [&] {
      auto value = hive().get_value("Software\\Tolv\\Startup", "StartTunnel", RegistryTypes::kDword);
      return value ? value->data : std::vector<std::uint8_t>{};
    };
    EXPECT_EQ(start_tunnel(), bytes({1, 0, 0, 0}));
    set("Software\\Tolv\\Startup", "Changed", RegistryType::kBinary, bytes({7}));
    EXPECT_EQ(file_text(), header + c.written);
    EXPECT_EQ(start_tunnel(), bytes({1, 0, 0, 0}));
    set("Software\\Tolv\\Startup", "Changed", RegistryType::kBinary, bytes({7}));
    EXPECT_EQ(file_text(), header + c.written) << "written as it was read";
    // A hive that decodes must never be kept aside.
    EXPECT_TRUE(notices.empty()) << notices[0].problem;
  }
  set_stored_file_observer(nullptr);
}

TEST_F(RegistryTest, UnreadableHiveFailsWithTheSystemStatus) {
  // Root ignores the mode bits, so the unreadable file would still be read.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  set("K", "v", RegistryType::kBinary, bytes({1}));
  fs::permissions(hive().file(), fs::perms::none);
  auto read = hive().get_value("K", "v", RegistryTypes::kBinary);
  ASSERT_FALSE(read);
  // A permission failure keeps the system's EACCES rather than kBadDatabase, so the file is not
  // kept aside.
  EXPECT_EQ(read.error().code, std::error_code(EACCES, std::system_category()));
  fs::permissions(hive().file(), fs::perms::owner_all);
}

// Four threads each write 25 distinct values through separate create_key and set_value calls. All
// 100 must read back, which holds only if each load, change and write happens under the lock.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kValuesEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kValuesEach; ++i) {
        auto key = hive().create_key("Software\\Concurrent");
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->set_value("v" + std::to_string(t) + "_" + std::to_string(i), RegistryType::kDword,
                                   bytes({t, i, 0, 0})));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kValuesEach; ++i) {
      auto read = hive().get_value("Software\\Concurrent", "v" + std::to_string(t) + "_" + std::to_string(i),
                                   RegistryTypes::kDword);
      ASSERT_TRUE(read) << t << " " << i;
      EXPECT_EQ(read->data, bytes({t, i, 0, 0}));
    }
  }
}

TEST(RegistryCurrentUser, LivesInTheDataDirectory) {
  // Only this variable is set, pointing the data directory at a fixed path.
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "CORVAN_SERVICE_DATA_DIR") return "/data/tolv";
    return std::nullopt;
  };
  auto hkcu = Registry::current_user(env);
  ASSERT_TRUE(hkcu);
  // The hive sits at "registry/HKEY_CURRENT_USER" below the data directory; building the Registry
  // touches no file.
  EXPECT_EQ(hkcu->file(), fs::path("/data/tolv/registry/HKEY_CURRENT_USER"));
}

}  // namespace
}  // namespace tolv::platform
