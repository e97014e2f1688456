#include "gns_feature_flag/feature_cache.hpp"
#include "gns_feature_flag/feature_flag_test_support.hpp"


#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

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
  EXPECT_EQ(failed.error(), std::make_error_code(std::errc::is_a_directory)) << failed.error().message();
  // A file where the folder should be.
  write(dir.path() / "file", "x");
  EXPECT_FALSE(store_feature_payload(dir.path() / "file" / "sub", "{}"));
  // A failed rename leaves the temporary file; the next write truncates it.
  fs::create_directories(dir.path() / "payload.json" / "x");
  EXPECT_FALSE(store_feature_payload(dir.path(), compact(boost::json::object{{"features", boost::json::object{}}})));
  EXPECT_EQ(read(dir.path() / "payload.json.tmp"), R"({"features":{}})");
  fs::remove_all(dir.path() / "payload.json");
  ASSERT_TRUE(store_feature_payload(dir.path(), compact(boost::json::object{})));
  EXPECT_EQ(read(dir.path() / "payload.json"), "{}");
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
