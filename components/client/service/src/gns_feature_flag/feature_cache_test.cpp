#include "gns_feature_flag/feature_cache.hpp"
#include "gns_feature_flag/feature_flag_test_support.hpp"


#include <sys/stat.h>

#include <functional>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "gns_feature_flag/feature_flag.hpp"
#include "logging/capture.hpp"
#include "util/temp_dir.hpp"

namespace tolv::gns_feature_flag {
namespace {

namespace fs = std::filesystem;

constexpr auto read = test::read_bytes;
constexpr auto write = test::write_bytes;

std::string compact(const boost::json::value& payload) {
  std::string text;
  append_sorted_compact_json(text, payload);
  return text;
}

TEST(FeatureCache, FolderIsTheSha256OfEndpointAndEnvironment) {
  // Digests from Python's hashlib.
  const fs::path base = "/base";
  EXPECT_EQ(feature_cache_dir(base, "https://gb.example/api/features/sdk-abc", "prod"),
            base / "c16d9edc596cff616751e3b57f903d798753dc7d43bf3443fabf41906d4bee2d");
  EXPECT_EQ(feature_cache_dir(base, "https://gb.example/api/features/sdk-abc", "dev"),
            base / "2f39d4ec8393b15437c6e41c37210891e8182acf3f504a79efb530e29415c194");
}

TEST(FeatureCache, AttemptTextDecidesWhetherAFetchIsDue) {
  util::TempDir dir("feature-cache");
  constexpr std::uint64_t kNow = 1'700'000'060'000;
  struct Case {
    std::optional<std::string> attempt;  // none: no file
    bool due;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"1700000000001", false},        // 59,999 ms old
      {"1700000000000", true},         // exactly 60,000 ms old
      {"+1700000000001", false},
      {"1700000000001\n", true},
      {" 1700000000001", true},
      {"++1700000000001", true},
      {"-1", true},
      {"", true},
      {"1700000060005", true},         // 5 ms in the future
      {"99999999999999999999", true},  // beyond 64 bits
      {"\xff", true},
  };
  for (const auto& c : cases) {
    fs::remove(dir.path() / "attempt");
    if (c.attempt) write(dir.path() / "attempt", *c.attempt);
    EXPECT_EQ(feature_refetch_due(dir.path(), kNow), c.due) << c.attempt.value_or("<none>");
  }
}

TEST(FeatureCache, StoresWriteExactBytesThroughATemporaryFile) {
  util::TempDir base("feature-cache");
  const fs::path dir = base.path() / "a" / "b";
  ASSERT_TRUE(store_feature_attempt(dir, 1'700'000'000'123));
  EXPECT_EQ(read(dir / "attempt"), "1700000000123");
  const auto payload = boost::json::parse(
      R"({ "features": {"b": {"defaultValue": 1.5}, "a": {"rules": [ {"z": 1, "coverage": 0.1, "A": -2} ]}},
          "\u00e9": "x\n", "Z": [1e300, 2.0, 18446744073709551615, null, true] })");
  ASSERT_TRUE(store_feature_payload(dir, compact(payload)));
  EXPECT_EQ(read(dir / "payload.json"),
            R"({"Z":[1e300,2.0,18446744073709551615,null,true],"features":{"a":{"rules":[{"A":-2,"coverage":0.1,"z":1}]},)"
            R"("b":{"defaultValue":1.5}},"é":"x\n"})");
  EXPECT_FALSE(fs::exists(dir / "payload.json.tmp"));
  EXPECT_EQ(load_cached_feature_payload(dir), payload);
}

TEST(FeatureCache, CachedPayloadIsOneJsonValueOrNothing) {
  util::TempDir dir("feature-cache");
  EXPECT_FALSE(load_cached_feature_payload(dir.path()));
  struct Case {
    std::string bytes;
    bool loaded;
  };
  const Case cases[] = {
      {R"({"features":{}} )", true},
      {R"({"features":{}} {"features":{}})", false},
      {"not json", false},
      {std::string(129, '[') + std::string(129, ']'), false},
  };
  for (const auto& c : cases) {
    write(dir.path() / "payload.json", c.bytes);
    EXPECT_EQ(load_cached_feature_payload(dir.path()).has_value(), c.loaded) << c.bytes.substr(0, 40);
  }
}

TEST(FeatureCache, StoreFailuresAreReturnedWithTheSystemError) {
  util::TempDir dir("feature-cache");
  // A folder in the temporary file's place: the write fails even for root.
  fs::create_directories(dir.path() / "attempt.tmp" / "x");
  const auto failed = store_feature_attempt(dir.path(), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::is_a_directory) << failed.error().message();
  // A file where the folder should be.
  write(dir.path() / "file", "x");
  EXPECT_FALSE(store_feature_payload(dir.path() / "file" / "sub", "{}"));
  // A failed rename takes its temporary file with it.
  fs::create_directories(dir.path() / "payload.json" / "x");
  EXPECT_FALSE(store_feature_payload(dir.path(), compact(boost::json::object{{"features", boost::json::object{}}})));
  EXPECT_FALSE(fs::exists(dir.path() / "payload.json.tmp"));
  fs::remove_all(dir.path() / "payload.json");
  ASSERT_TRUE(store_feature_payload(dir.path(), compact(boost::json::object{})));
  EXPECT_EQ(read(dir.path() / "payload.json"), "{}");
}

// The compact form can be longer than the payload it was made from ("1e15" is written
// "1000000000000000.0"): one the next start would not read is not written at all.
TEST(FeatureCache, CompactFormsBeyondTheReadLimitAreNotStored) {
  util::TempDir dir("feature-cache");
  ASSERT_TRUE(store_feature_payload(dir.path(), R"({"features":{}})"));
  boost::json::array numbers;
  for (int i = 0; i < 250'000; ++i) numbers.push_back(1e15);
  const boost::json::value payload = boost::json::object{{"features", boost::json::object{}}, {"n", numbers}};
  std::string text;
  EXPECT_TRUE(append_sorted_compact_json(text, payload));
  EXPECT_GT(text.size(), kMaxPayloadBytes);
  const auto refused = store_feature_payload(dir.path(), text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_too_large);
  EXPECT_EQ(read(dir.path() / "payload.json"), R"({"features":{}})");
  // The writer stops soon after its limit instead of writing the whole form.
  std::string cut;
  EXPECT_FALSE(append_sorted_compact_json(cut, payload, kMaxPayloadBytes));
  EXPECT_LT(cut.size(), kMaxPayloadBytes + 64);
  EXPECT_FALSE(store_feature_payload(dir.path(), cut));
  // A form of exactly the limit is stored and read back.
  const std::string fits = R"({"features":{},"s":")" + std::string(kMaxPayloadBytes - 22, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxPayloadBytes);
  ASSERT_TRUE(store_feature_payload(dir.path(), fits));
  EXPECT_TRUE(load_cached_feature_payload(dir.path()));
}

// What may sit in the cache folder instead of its files: each reads as missing with one
// WARN naming it, at once and without reading a byte of a device; the next store puts a
// file in its place and never writes through a link.
TEST(FeatureCache, LinksFifosAndOversizedFilesReadAsMissing) {
  util::TempDir base("feature-cache");
  const fs::path victim = base.path() / "victim";
  write(victim, "victim");
  constexpr std::uint64_t kNow = 1'700'000'060'000;
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> plant;
    const char* what;  // the end of the WARN's error
  };
  const Case cases[] = {
      {"payload link to /dev/zero", "payload.json", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "is a symbolic link, not a regular file"},
      {"attempt link to /dev/zero", "attempt", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "is a symbolic link, not a regular file"},
      {"payload link to a file", "payload.json", [&](const fs::path& p) { fs::create_symlink(victim, p); },
       "is a symbolic link, not a regular file"},
      {"payload FIFO", "payload.json", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"attempt FIFO", "attempt", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"payload past the fetch limit", "payload.json",
       [](const fs::path& p) { write(p, "{}" + std::string(kMaxPayloadBytes, ' ')); }, "is larger than 4194304 bytes"},
      {"attempt past 4 KiB", "attempt", [](const fs::path& p) { write(p, std::string(4097, '1')); },
       "is larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base.path() / c.name;
    fs::create_directories(dir);
    write(dir / "attempt", "1700000060000");  // not due: only the planted file decides
    write(dir / "payload.json", R"({"features":{}})");
    fs::remove(dir / c.file);
    c.plant(dir / c.file);

    logging::CaptureSink capture(logging::Level::kWarn);
    const bool due = feature_refetch_due(dir, kNow);
    const bool loaded = load_cached_feature_payload(dir).has_value();
    EXPECT_EQ(due, std::string_view(c.file) == "attempt");
    EXPECT_EQ(loaded, std::string_view(c.file) != "payload.json");
    const auto warned = capture.find("feature cache file ignored");
    ASSERT_EQ(capture.events().size(), 1u);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), (dir / c.file).string() + " " + c.what);
    EXPECT_EQ(warned[0].field("dependency"), "cache");

    ASSERT_TRUE(std::string_view(c.file) == "attempt"
                    ? store_feature_attempt(dir, kNow).has_value()
                    : store_feature_payload(dir, compact(boost::json::object{})).has_value());
    EXPECT_EQ(fs::symlink_status(dir / c.file).type(), fs::file_type::regular);
    EXPECT_EQ(read(victim), "victim");
  }
}

TEST(FeatureCache, StoresMakePrivateFilesAndNeverWriteThroughAPlantedTemporaryName) {
  util::TempDir base("feature-cache");
  const fs::path victim = base.path() / "victim";
  write(victim, "victim");
  const fs::path dir = base.path() / "made" / "cache";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  fs::create_symlink(victim, dir / "attempt.tmp");
  ASSERT_EQ(::mkfifo((dir / "payload.json.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(store_feature_attempt(dir, 1'700'000'000'123));
  ASSERT_TRUE(store_feature_payload(dir, compact(boost::json::object{})));
  EXPECT_EQ(read(dir / "attempt"), "1700000000123");
  EXPECT_EQ(read(dir / "payload.json"), "{}");
  EXPECT_EQ(read(victim), "victim");
  for (const char* name : {"attempt", "payload.json"}) {
    EXPECT_EQ(fs::symlink_status(dir / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "attempt.tmp"));
  EXPECT_FALSE(fs::exists(dir / "payload.json.tmp"));

  const fs::path fresh = base.path() / "fresh" / "a" / "b";
  ASSERT_TRUE(store_feature_attempt(fresh, 1));
  for (const auto& folder : {base.path() / "fresh", base.path() / "fresh" / "a", fresh}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
}

TEST(EndedSessionRing, AdmitsLongNewSessionsOnce) {
  constexpr std::uint64_t kMark = 1'000'000;
  struct Case {
    const char* name;
    std::string id;
    std::uint64_t start;
    std::uint64_t end;
    bool admitted;
  };
  const Case cases[] = {
      {"exactly 60,000 ms", "s", kMark, kMark + 60'000, false},
      {"60,001 ms", "s1", kMark, kMark + 60'001, true},
      {"start 0", "s2", 0, kMark + 70'000, false},
      {"blank id", " \t\xe2\x80\x83", kMark, kMark + 70'000, false},
      {"ends before it starts", "s3", kMark + 70'000, kMark, false},
      {"end at the mark", "s4", kMark - 70'000, kMark, false},
      {"repeat", "s1", kMark, kMark + 60'001, false},
      {"surrounding blanks make another id", " s1", kMark, kMark + 60'001, true},
  };
  EndedSessionRing ring{{}, kMark};
  for (const auto& c : cases) EXPECT_EQ(admit_ended_session(ring, c.id, c.start, c.end), c.admitted) << c.name;
  EXPECT_EQ(ring.entries.size(), 2u);
}

TEST(EndedSessionRing, EvictedSessionsStayRefused) {
  EndedSessionRing ring{{}, 0};
  ASSERT_TRUE(admit_ended_session(ring, "first", 1, 100'000));
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(admit_ended_session(ring, "s" + std::to_string(i), 1, 100'001 + i));
  }
  EXPECT_EQ(ring.entries.size(), 128u);
  EXPECT_EQ(ring.low_water_ms, 100'000u);
  EXPECT_FALSE(admit_ended_session(ring, "first", 1, 100'000)) << "at the mark now";
  EXPECT_FALSE(admit_ended_session(ring, "late", 1, 90'000)) << "an older session, never seen";
  EXPECT_TRUE(admit_ended_session(ring, "next", 1, 200'000));
  EXPECT_EQ(ring.low_water_ms, 100'001u);
}

}  // namespace
}  // namespace tolv::gns_feature_flag
