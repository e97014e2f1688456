/*
 * Tests the feature cache through real files in temporary folders. It covers the cache folder's
 * name, when a fetch is due, and the exact bytes and permissions that stores write. It also covers
 * what reads accept, and how links, FIFOs, folders, other users's files and damaged bytes at a
 * cache name are logged once, kept aside and replaced without being written through. Cases that
 * need another user's ownership run only as root, and a victim file outside the cache is checked
 * unchanged at the end of the planting tests. The last two tests drive admit_ended_session's ring
 * directly.
 */
#include "gns_feature_flag/feature_cache.hpp"
#include "gns_feature_flag/feature_flag_test_support.hpp"


#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "gns_feature_flag/feature_flag.hpp"
#include "logging/capture.hpp"
#include "util/temp_dir.hpp"

namespace tolv::gns_feature_flag {
namespace {

namespace fs = std::filesystem;

// Byte helpers from the shared test support, bound to short names for the many reads and writes
// below.
constexpr auto read = test::read_bytes;
constexpr auto write = test::write_bytes;

// No limit is passed, so the whole sorted compact form is always returned.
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
  // Only the environment differs between the two calls, yet the folder names differ entirely.
  EXPECT_EQ(feature_cache_dir(base, "https://gb.example/api/features/sdk-abc", "dev"),
            base / "2f39d4ec8393b15437c6e41c37210891e8182acf3f504a79efb530e29415c194");
}

TEST(FeatureCache, AttemptTextDecidesWhetherAFetchIsDue) {
  util::TempDir dir("feature-cache");
  // Now is 60,000 ms past 1,700,000,000,000, so the boundary cases sit exactly at
  // kRefetchInterval.
  constexpr std::uint64_t kNow = 1'700'000'060'000;
  struct Case {
    std::optional<std::string> attempt;  // none: no file
    bool due;
  };
  // Every line that is not plain digits with at most one leading '+' is due and kept aside. The
  // trailing newline, leading space, double '+', minus sign, empty text, overflowing digits and
  // the non-UTF-8 byte all land there.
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
    // Removing first gives the no-file case an empty name; a rejected file has already been moved
    // aside by the read.
    fs::remove(dir.path() / "attempt");
    if (c.attempt) write(dir.path() / "attempt", *c.attempt);
    EXPECT_EQ(feature_refetch_due(dir.path(), kNow), c.due) << c.attempt.value_or("<none>");
  }
}

TEST(FeatureCache, StoresWriteExactBytesThroughATemporaryFile) {
  util::TempDir base("feature-cache");
  const fs::path dir = base.path() / "a" / "b";
  // Neither level of dir exists yet, so the store must create both.
  ASSERT_TRUE(store_feature_attempt(dir, 1'700'000'000'123));
  EXPECT_EQ(read(dir / "attempt"), "1700000000123");
  // The input mixes key orders, an escaped non-ASCII name, a whole double, a huge double and the
  // largest uint64.
  const auto payload = boost::json::parse(
      R"({ "features": {"b": {"defaultValue": 1.5}, "a": {"rules": [ {"z": 1, "coverage": 0.1, "A": -2} ]}},
          "\u00e9": "x\n", "Z": [1e300, 2.0, 18446744073709551615, null, true] })");
  ASSERT_TRUE(store_feature_payload(dir, compact(payload)));
  // Names sort by bytes: "Z" comes before "features", uppercase "A" before "coverage", and the
  // two-byte "é" last. 2.0 keeps its fraction and the uint64 stays integer.
  EXPECT_EQ(read(dir / "payload.json"),
            R"({"Z":[1e300,2.0,18446744073709551615,null,true],"features":{"a":{"rules":[{"A":-2,"coverage":0.1,"z":1}]},)"
            R"("b":{"defaultValue":1.5}},"é":"x\n"})");
  // The temporary was renamed over the target, not left behind.
  EXPECT_FALSE(fs::exists(dir / "payload.json.tmp"));
  // The stored form decodes to a value equal to the original parse.
  EXPECT_EQ(load_cached_feature_payload(dir), payload);
}

TEST(FeatureCache, CachedPayloadIsOneJsonValueOrNothing) {
  util::TempDir dir("feature-cache");
  EXPECT_FALSE(load_cached_feature_payload(dir.path()));
  struct Case {
    std::string bytes;
    bool loaded;
  };
  // Trailing white space after one value is accepted. A second value, text that is not JSON, and
  // 129 levels of nested arrays are each refused.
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
  // A file above the cache's folder is not the cache's to move.
  write(dir.path() / "file", "x");
  // The path runs through a regular file, so making the folder fails with not_a_directory, and
  // that file is neither moved aside nor changed.
  const auto above = store_feature_payload(dir.path() / "file" / "sub", "{}");
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error(), std::errc::not_a_directory) << above.error().message();
  EXPECT_EQ(read(dir.path() / "file"), "x");
  // A 300-byte name component is refused by the system, and its error code comes back unchanged.
  const auto long_name = store_feature_attempt(dir.path() / std::string(300, 'a'), 1);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error(), std::errc::filename_too_long);
}

// What may be found in the place of the cache's folder or of one of its files: the store
// keeps it aside (a folder of the cache's own is mended instead) and writes, never
// through a link, so that the next store after any of these works.
TEST(FeatureCache, WhatTakesACacheNameIsKeptAsideAndTheStoreWorks) {
  util::TempDir base("feature-cache");
  // victim holds a file named attempt and has mode 0755. Both are checked at the end, to show that
  // no store wrote through a link or changed permissions across one.
  const fs::path victim = base.path() / "victim";
  write(victim / "attempt", "victim");
  fs::permissions(victim, fs::perms(0755));
  const bool root = ::geteuid() == 0;
  // lchown changes the entry itself, not a link's target. Only root may give a file away, so the
  // cases using this are root_only.
  const auto other_users = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p; };
  struct Case {
    const char* name;
    const char* at;  // a file of the cache, or "" for its folder
    std::function<void(const fs::path&)> plant;
    fs::file_type kept;  // none: nothing is kept aside
    bool root_only = false;
  };
  // The cases cover the target and temporary names of both files and the folder itself; an empty
  // at means planting at the folder. The last case is an own folder with loose permissions, which
  // is mended to 0700 in place and keeps its files.
  const Case cases[] = {
      {"folder at payload.json", "payload.json", [](const fs::path& p) { fs::create_directories(p / "x"); },
       fs::file_type::directory},
      {"folder at attempt", "attempt", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
      {"folder at attempt.tmp", "attempt.tmp", [](const fs::path& p) { fs::create_directories(p / "x"); },
       fs::file_type::directory},
      {"link at payload.json", "payload.json", [&](const fs::path& p) { fs::create_symlink(victim / "attempt", p); },
       fs::file_type::symlink},
      {"link at attempt.tmp", "attempt.tmp", [&](const fs::path& p) { fs::create_symlink(victim / "attempt", p); },
       fs::file_type::symlink},
      {"FIFO at attempt", "attempt", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"another user's payload.json", "payload.json",
       [&](const fs::path& p) { write(p, R"({"features":{}})"), other_users(p); }, fs::file_type::regular, true},
      {"another user's attempt.tmp", "attempt.tmp", [&](const fs::path& p) { write(p, "1"), other_users(p); },
       fs::file_type::regular, true},
      {"link for the folder", "", [&](const fs::path& p) { fs::create_directory_symlink(victim, p); },
       fs::file_type::symlink},
      {"file for the folder", "", [](const fs::path& p) { write(p, "x"); }, fs::file_type::regular},
      {"FIFO for the folder", "", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"another user's folder", "",
       [&](const fs::path& p) { write(p / "payload.json", R"({"features":{}})"), other_users(p); },
       fs::file_type::directory, true},
      {"own folder 0755", "",
       [](const fs::path& p) { write(p / "payload.json", "{}"), fs::permissions(p, fs::perms(0755)); },
       fs::file_type::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && !root) continue;
    // Each case gets its own parent, so kept-aside copies of different cases never mix.
    const fs::path parent = base.path() / "cases" / c.name;
    const fs::path dir = feature_cache_dir(parent, "https://gb.example/api/features/sdk-abc", "prod");
    const std::string_view at = c.at;
    const fs::path planted = at.empty() ? dir : dir / at;
    fs::create_directories(planted.parent_path());
    c.plant(planted);

    // A planting at attempt, attempt.tmp or the folder is followed by an attempt store, and one at
    // a payload name by a payload store, so the store always meets the planted entry.
    const bool attempt = at.starts_with("attempt") || at.empty();
    const auto stored = attempt ? store_feature_attempt(dir, 1'700'000'000'123) : store_feature_payload(dir, "{}");
    ASSERT_TRUE(stored) << stored.error().message();
    const fs::path file = dir / (attempt ? "attempt" : "payload.json");
    // After every case the written file is a regular 0600 file owned by this user, in a 0700
    // folder owned by this user, with no temporary left.
    EXPECT_EQ(read(file), attempt ? "1700000000123" : "{}");
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(fs::symlink_status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::symlink_status(dir).type(), fs::file_type::directory);
    EXPECT_EQ(fs::symlink_status(dir).permissions(), fs::perms::owner_all);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (attempt ? "attempt.tmp" : "payload.json.tmp"))));

    // Kept-aside copies are found by the "<name>.unreadable-" prefix next to the planted entry;
    // for folder cases that is the cache folder's parent.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(planted.parent_path())) {
      if (e.path().filename().string().starts_with(planted.filename().string() + ".unreadable-")) {
        aside.push_back(e.path());
      }
    }
    // An own folder is mended rather than replaced, so nothing is kept aside and its earlier
    // payload.json survives.
    if (c.kept == fs::file_type::none) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(read(dir / "payload.json"), "{}") << "a mended folder keeps its files";
    } else {
      // Otherwise exactly one copy was kept, of the type that was planted.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.kept);
    }
  }
  // After every case, the victim's file and mode are still as the test set them.
  EXPECT_EQ(read(victim / "attempt"), "victim");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0755));
}

// A name planted over and over: each store keeps one more copy aside, and only the
// newest three of each name stay.
TEST(FeatureCache, TwentyPlantingsLeaveTheThreeNewestCopies) {
  util::TempDir base("feature-cache");
  write(base.path() / "victim", "victim");
  const fs::path dir = base.path() / "cache";
  const bool root = ::geteuid() == 0;
  // Planted in turn; each planting tells itself by the type it leaves.
  const std::function<void(const fs::path&)> plants[] = {
      [&](const fs::path& p) { fs::create_symlink(base.path() / "victim", p); },
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const fs::path& p) { fs::create_directory(p); },
      [&](const fs::path& p) {
        write(p, "x");
        if (root) {
          ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
      },
  };
  // types[i] is what plants[i] leaves behind, so a kept copy's type tells which kind of round made
  // it.
  const fs::file_type types[] = {fs::file_type::symlink, fs::file_type::fifo, fs::file_type::directory,
                                 fs::file_type::regular};
  const std::string names[] = {"payload.json", "attempt.tmp"};
  // Twenty rounds cycle through the four plantings at both payload.json and attempt.tmp, then
  // store both files. Each store keeps the planted entry aside.
  for (int round = 0; round < 20; ++round) {
    const std::size_t kind = round % std::size(plants);
    // Without root a planted regular file would be this user's own and simply replaced, keeping
    // nothing aside. That kind is therefore skipped in rounds 3, 7, 11, 15 and 19, which shifts
    // the newest three copies back by one round.
    if (!root && types[kind] == fs::file_type::regular) continue;  // an own file would just be replaced
    for (const std::string& name : names) {
      fs::create_directories(dir);
      // What stands at the name is the payload.json the last store wrote, or nothing for
      // attempt.tmp, which the store renamed away.
      fs::remove(dir / name);  // the file the last store wrote
      plants[kind](dir / name);
    }
    ASSERT_TRUE(store_feature_payload(dir, "{}"));
    ASSERT_TRUE(store_feature_attempt(dir, 1));
  }
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    std::multiset<fs::file_type> kept;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(names[i] + ".unreadable-")) kept.insert(e.symlink_status().type());
    }
    // Rounds 17 to 19 planted a FIFO, a folder and another user's file (a link without root).
    const std::multiset<fs::file_type> newest =
        root ? std::multiset{fs::file_type::fifo, fs::file_type::directory, fs::file_type::regular}
             : std::multiset{fs::file_type::symlink, fs::file_type::fifo, fs::file_type::directory};
    // Up to twenty keep-asides per name leave just three copies, of the last three kinds planted.
    EXPECT_EQ(kept, newest);
  }
  EXPECT_EQ(read(dir / "payload.json"), "{}");
  // Neither the planted links nor the stores wrote to the victim.
  EXPECT_EQ(read(base.path() / "victim"), "victim");
}

// The compact form can be longer than the payload it was made from ("1e15" is written
// "1000000000000000.0"): one the next start would not read is not written at all.
TEST(FeatureCache, CompactFormsBeyondTheReadLimitAreNotStored) {
  util::TempDir dir("feature-cache");
  // A small payload is stored first, to show that the refused store below leaves it in place.
  ASSERT_TRUE(store_feature_payload(dir.path(), R"({"features":{}})"));
  boost::json::array numbers;
  // Each 1e15 is written as "1000000000000000.0" plus a comma, 19 bytes. 250,000 of them make
  // about 4,750,000 bytes, past kMaxPayloadBytes.
  for (int i = 0; i < 250'000; ++i) numbers.push_back(1e15);
  const boost::json::value payload = boost::json::object{{"features", boost::json::object{}}, {"n", numbers}};
  std::string text;
  // Without a limit the writer never refuses, however long the form.
  EXPECT_TRUE(append_sorted_compact_json(text, payload));
  EXPECT_GT(text.size(), kMaxPayloadBytes);
  const auto refused = store_feature_payload(dir.path(), text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_too_large);
  EXPECT_EQ(read(dir.path() / "payload.json"), R"({"features":{}})");
  // The writer stops soon after its limit instead of writing the whole form.
  std::string cut;
  EXPECT_FALSE(append_sorted_compact_json(cut, payload, kMaxPayloadBytes));
  // The writer stops once a value completes past the limit, so the cut form exceeds the limit by
  // less than 64 bytes, and the store refuses it too.
  EXPECT_LT(cut.size(), kMaxPayloadBytes + 64);
  EXPECT_FALSE(store_feature_payload(dir.path(), cut));
  // A form of exactly the limit is stored and read back.
  const std::string fits = R"({"features":{},"s":")" + std::string(kMaxPayloadBytes - 22, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxPayloadBytes);
  ASSERT_TRUE(store_feature_payload(dir.path(), fits));
  EXPECT_TRUE(load_cached_feature_payload(dir.path()));
}

// What the cache reads is written back by the task (the compact form, members sorted) to
// read the same: the same value, the same text when written again, the same flags; and
// "attempt" the same time.
TEST(FeatureCache, WhatIsReadIsWrittenBackToReadTheSame) {
  util::TempDir dir("feature-cache");
  const boost::json::value attributes = boost::json::object{{"id", "user-1"}};
  // "cs2-gns-wire-stats" on when p's value equals `expected`.
  const auto equals = [](const std::string& value, const std::string& expected) {
    return test::prerequisite_rules_payload(value, 1, [&](int) { return R"({"value":)" + expected + "}"; });
  };
  struct Case {
    const char* name;
    std::string stored;
    bool on;
  };
  // Each stored text is read, written back in compact form and read again. The value, the
  // rewritten text and the flag's result must not change between the two reads.
  const Case cases[] = {
      {"members in another order than the writer's",
       equals(R"({"b":1,"a":{"d":[2,{"f":1,"e":0}],"c":3}})", R"({"a":{"c":3,"d":[2,{"e":0,"f":1}]},"b":1})"), true},
      {"the same names, another value", equals(R"({"b":1,"a":2})", R"({"a":2,"b":2})"), false},
      {"a name given twice", equals(R"({"a":1,"a":2})", R"({"a":2})"), true},
      {"white space, exponents, -0 and escapes",
       equals(R"( [ 1E2 , -0 , "é\/" , 0.1 , 1e-400 ] )", R"([100,0,"é/",0.1,0])"), true},
      {"integers past int64 and past uint64",
       equals("[9223372036854775808,18446744073709551616,-9223372036854775809]",
              "[9223372036854775808,18446744073709551616,-9223372036854775809]"),
       true},
  };
  // For a name given twice, the case expects the later value to be the one compared. In the number
  // case, 1E2, -0 and 1e-400 are expected to compare as 100, 0 and 0.
  for (const auto& c : cases) {
    write(dir.path() / "payload.json", c.stored);
    const auto first = load_cached_feature_payload(dir.path());
    const auto first_rules = load_cached_feature_rules(dir.path());
    ASSERT_TRUE(first && first_rules) << c.name;
    const std::string text = compact(*first);
    ASSERT_TRUE(store_feature_payload(dir.path(), text)) << c.name;
    const auto second = load_cached_feature_payload(dir.path());
    const auto second_rules = load_cached_feature_rules(dir.path());
    ASSERT_TRUE(second && second_rules) << c.name;
    EXPECT_EQ(*second, *first) << c.name;
    // Writing the second value again must give the very same bytes, so the compact form is stable
    // after one round.
    EXPECT_EQ(compact(*second), text) << c.name;
    EXPECT_EQ(evaluate_feature(*first_rules, kWireStatsFeature, attributes), boost::json::value(c.on)) << c.name;
    EXPECT_EQ(evaluate_feature(*second_rules, kWireStatsFeature, attributes), boost::json::value(c.on)) << c.name;
  }
  // Due from 60,000 ms after the time it holds, before and after it is written back.
  constexpr std::uint64_t kTime = 1'700'000'000'001;
  // The '+' and the leading zeros read as the same time. After the first round the file holds the
  // plain digits written back, which must read the same.
  for (const char* stored : {"1700000000001", "+1700000000001", "0001700000000001"}) {
    write(dir.path() / "attempt", stored);
    for (int round = 0; round < 2; ++round) {
      // 59,999 ms after the stored time is not due; 60,000 ms is.
      EXPECT_FALSE(feature_refetch_due(dir.path(), kTime + 59'999)) << stored << " round " << round;
      EXPECT_TRUE(feature_refetch_due(dir.path(), kTime + 60'000)) << stored << " round " << round;
      ASSERT_TRUE(store_feature_attempt(dir.path(), kTime));
    }
  }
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
  // Links to /dev/zero and to a regular file, FIFOs, and files one byte or more over their cap are
  // all refused. The WARN's error is the path followed by the text in what.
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
    // The stored attempt equals kNow and is 0 ms old, so only a planted attempt can make a fetch
    // due. Likewise, the sound payload loads unless it was replaced.
    write(dir / "attempt", "1700000060000");  // not due: only the planted file decides
    write(dir / "payload.json", R"({"features":{}})");
    fs::remove(dir / c.file);
    c.plant(dir / c.file);

    // Only WARN and above is captured, and exactly one event is expected across both reads.
    logging::CaptureSink capture(logging::Level::kWarn);
    const bool due = feature_refetch_due(dir, kNow);
    const bool loaded = load_cached_feature_payload(dir).has_value();
    EXPECT_EQ(due, std::string_view(c.file) == "attempt");
    EXPECT_EQ(loaded, std::string_view(c.file) != "payload.json");
    const auto warned = capture.find("feature cache file ignored");
    ASSERT_EQ(capture.events().size(), 1u);
    ASSERT_EQ(warned.size(), 1u);
    // The error field is the full path, a space, then the reason the read gave.
    EXPECT_EQ(warned[0].field("error"), (dir / c.file).string() + " " + c.what);
    EXPECT_EQ(warned[0].field("dependency"), "cache");

    // A store over the planted entry must succeed and leave a regular file there, and the victim
    // must not change through the link.
    ASSERT_TRUE(std::string_view(c.file) == "attempt"
                    ? store_feature_attempt(dir, kNow).has_value()
                    : store_feature_payload(dir, compact(boost::json::object{})).has_value());
    EXPECT_EQ(fs::symlink_status(dir / c.file).type(), fs::file_type::regular);
    EXPECT_EQ(read(victim), "victim");
  }
}

// A cache file damaged on disk or by a power cut (or something else in its place) reads
// as missing, named in one WARN and kept aside, so that no later start names it again;
// the next store writes a file that reads back. A payload that is JSON but no payload
// the service accepts is kept aside as well.
TEST(FeatureCache, DamagedFilesAreKeptAsideOnceAndTheNextStoreWorks) {
  util::TempDir base("feature-cache");
  constexpr std::uint64_t kNow = 1'700'000'060'000;
  const std::string sound_attempt = "1700000060000";
  const std::string sound_payload = R"({"features":{"cs2-gns-wire-stats":{"defaultValue":true}}})";
  write(base.path() / "victim", sound_payload);
  struct Form {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> plant;
    fs::file_type kept;
  };
  // bytes turns a function of the sound text into a planting that writes the damaged bytes.
  const auto bytes = [](std::function<std::string(const std::string&)> damage) {
    return [damage](const fs::path& p, const std::string& sound) { write(p, damage(sound)); };
  };
  // Each form either damages the sound text or puts something else at the name, and names the type
  // its kept-aside copy should have.
  const Form forms[] = {
      {"empty", bytes([](const std::string&) { return std::string(); }), fs::file_type::regular},
      {"NULs", bytes([](const std::string& s) { return std::string(s.size(), '\0'); }), fs::file_type::regular},
      {"cut in half", bytes([](const std::string& s) { return s.substr(0, s.size() / 2); }), fs::file_type::regular},
      {"not UTF-8", bytes([](const std::string& s) { return s.substr(0, 4) + "\xc3(" + s.substr(6); }),
       fs::file_type::regular},
      {"\\xFF first", bytes([](const std::string& s) { return "\xff" + s; }), fs::file_type::regular},
      {"folder with files", [](const fs::path& p, const std::string&) { write(p / "inner" / "x", "x"); },
       fs::file_type::directory},
      {"link to a sound file", [&](const fs::path& p, const std::string&) { fs::create_symlink(base.path() / "victim", p); },
       fs::file_type::symlink},
  };
  for (const char* file : {"payload.json", "attempt"}) {
    const bool attempt = std::string_view(file) == "attempt";
    for (const Form& form : forms) {
      SCOPED_TRACE(std::string(file) + ", " + form.name);
      const fs::path dir = base.path() / file / form.name;
      // Both files are first stored sound, so only the one damaged by the form can change the
      // outcome.
      ASSERT_TRUE(store_feature_attempt(dir, kNow));
      ASSERT_TRUE(store_feature_payload(dir, sound_payload));
      fs::remove(dir / file);
      form.plant(dir / file, attempt ? sound_attempt : sound_payload);

      logging::CaptureSink capture(logging::Level::kWarn);
      const bool due = feature_refetch_due(dir, kNow);
      const bool loaded = load_cached_feature_rules(dir).has_value();
      // Half of the time is a time long ago: due, and nothing to keep aside.
      const bool cut_time = attempt && std::string_view(form.name) == "cut in half";
      // A damaged attempt makes a fetch due, and a damaged payload loads no rules. Each iteration
      // damages just one of the two.
      EXPECT_EQ(due, attempt);
      EXPECT_EQ(loaded, attempt);
      const auto warned = capture.find("feature cache file ignored");
      // The cut attempt is "170000", six digits that form a valid time long before kNow, so it is
      // due without a WARN.
      ASSERT_EQ(warned.size(), cut_time ? 0u : 1u);
      if (!cut_time) {
        EXPECT_FALSE(warned[0].field("error").value_or("").empty());
        // kept_as names the moved copy. It sits in the cache folder and keeps the planted type,
        // and nothing remains at the original name.
        const fs::path kept = warned[0].field("kept_as").value_or("");
        EXPECT_EQ(kept.parent_path(), dir);
        EXPECT_EQ(fs::symlink_status(kept).type(), form.kept);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / file)));
      }
      (void)feature_refetch_due(dir, kNow);
      (void)load_cached_feature_rules(dir);
      // The repeated reads find nothing at the name and log nothing more.
      EXPECT_EQ(capture.events().size(), warned.size()) << "named once";

      // A store after the damage brings back a file that makes the fetch not due and loads rules.
      ASSERT_TRUE(attempt ? store_feature_attempt(dir, kNow) : store_feature_payload(dir, sound_payload));
      EXPECT_FALSE(feature_refetch_due(dir, kNow));
      EXPECT_TRUE(load_cached_feature_rules(dir));
    }
  }
  // The link planted to victim was never written through.
  EXPECT_EQ(read(base.path() / "victim"), sound_payload);

  // JSON, but not a payload the service takes.
  const fs::path dir = base.path() / "not a payload";
  // Valid JSON whose features member is an array. The payload load accepts it,
  // parse_feature_payload refuses it, and the file is kept aside with one WARN.
  write(dir / "payload.json", R"({"features":[]})");
  logging::CaptureSink capture(logging::Level::kWarn);
  EXPECT_FALSE(load_cached_feature_rules(dir));
  ASSERT_EQ(capture.find("feature cache file ignored").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "payload.json"));
}

TEST(FeatureCache, StoresMakePrivateFilesAndNeverWriteThroughAPlantedTemporaryName) {
  util::TempDir base("feature-cache");
  const fs::path victim = base.path() / "victim";
  write(victim, "victim");
  const fs::path dir = base.path() / "made" / "cache";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  // A link is planted at attempt.tmp and a FIFO at payload.json.tmp; both stores must still
  // succeed with files of their own.
  fs::create_symlink(victim, dir / "attempt.tmp");
  ASSERT_EQ(::mkfifo((dir / "payload.json.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(store_feature_attempt(dir, 1'700'000'000'123));
  ASSERT_TRUE(store_feature_payload(dir, compact(boost::json::object{})));
  EXPECT_EQ(read(dir / "attempt"), "1700000000123");
  EXPECT_EQ(read(dir / "payload.json"), "{}");
  EXPECT_EQ(read(victim), "victim");
  for (const char* name : {"attempt", "payload.json"}) {
    // Both stored files are private to their owner: 0600.
    EXPECT_EQ(fs::symlink_status(dir / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "attempt.tmp"));
  EXPECT_FALSE(fs::exists(dir / "payload.json.tmp"));

  const fs::path fresh = base.path() / "fresh" / "a" / "b";
  // Three missing levels are created, and each must be 0700.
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
  // Tracing the cases: 60,000 ms is not more than kRefetchInterval; a start of 0 is refused; the
  // blank id is white space only, including a multi-byte character; an end before the start counts
  // as 0 ms; an end equal to kMark is at the mark; the second "s1" is already in the ring; " s1"
  // is kept untrimmed, so it is new.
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
  // The ring starts empty, with its mark at kMark.
  EndedSessionRing ring{{}, kMark};
  for (const auto& c : cases) EXPECT_EQ(admit_ended_session(ring, c.id, c.start, c.end), c.admitted) << c.name;
  // Only "60,001 ms" and " s1" were admitted.
  EXPECT_EQ(ring.entries.size(), 2u);
}

TEST(EndedSessionRing, EvictedSessionsStayRefused) {
  EndedSessionRing ring{{}, 0};
  // first ends at 100,000, and the 128 sessions after it end at 100,001 to 100,128. The last
  // admission finds the ring full and evicts first.
  ASSERT_TRUE(admit_ended_session(ring, "first", 1, 100'000));
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(admit_ended_session(ring, "s" + std::to_string(i), 1, 100'001 + i));
  }
  EXPECT_EQ(ring.entries.size(), 128u);
  EXPECT_EQ(ring.low_water_ms, 100'000u);
  EXPECT_FALSE(admit_ended_session(ring, "first", 1, 100'000)) << "at the mark now";
  EXPECT_FALSE(admit_ended_session(ring, "late", 1, 90'000)) << "an older session, never seen";
  // next evicts s0, whose end of 100,001 raises the mark.
  EXPECT_TRUE(admit_ended_session(ring, "next", 1, 200'000));
  EXPECT_EQ(ring.low_water_ms, 100'001u);
}

}  // namespace
}  // namespace tolv::gns_feature_flag
