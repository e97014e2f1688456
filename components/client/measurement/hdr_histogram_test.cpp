/*
 * Tests the layout's slot boundaries, the quantile, mean and deviation results, the quantile walk,
 * the V2 bytes and concurrent recorder drains. It then checks the written log and report files
 * against a Python decoder, against the Java HdrHistogram log processor where one is installed,
 * and against stored text. The file tests share a fixture that creates a fresh temporary directory
 * per test and removes it afterwards.
 */
#include "client/measurement/hdr_histogram.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/measurement/hdr_log.hpp"

namespace tolv::measurement {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLowNs = 10;
constexpr std::uint64_t kHighNs = 1'000'000'000;

HdrHistogram hot_path() { return HdrHistogram(kLowNs, kHighNs, 3); }

// One expected slot: the lowest and highest values equivalent to value, under a layout built with
// the given lowest.
struct EquivalentCase {
  std::uint64_t lowest;
  std::uint64_t value;
  std::uint64_t low;
  std::uint64_t high;
};

TEST(HdrLayout, EquivalentRangesKeepThreeDigits) {
  const EquivalentCase cases[] = {
      {1, 0, 0, 0},
      {1, 2047, 2047, 2047},             // last slot of unit width
      {1, 2048, 2048, 2049},             // first slot two wide
      {1, 60'000'000, 59'998'208, 60'030'975},
      {10, 0, 0, 7},                     // below the lowest: the first 8-wide slot
      {10, 10, 8, 15},
      {10, 16383, 16376, 16383},
      {10, 16384, 16384, 16399},
      {10, 1'000'000'000, 999'817'216, 1'000'341'503},
  };
  for (const auto& c : cases) {
    // Lowest 1 gives unit-wide slots up to 2047 (unit_magnitude 0); lowest 10 gives 8-wide slots
    // up to 16383 (unit_magnitude 3).
    const HdrLayout layout(c.lowest, c.lowest == 1 ? 60'000'000 : kHighNs, 3);
    SCOPED_TRACE(testing::Message() << "lowest " << c.lowest << " value " << c.value);
    EXPECT_EQ(layout.lowest_equivalent(c.value), c.low);
    EXPECT_EQ(layout.highest_equivalent(c.value), c.high);
    const std::size_t index = layout.index_of(c.value);
    ASSERT_LT(index, layout.counts_len());
    // Converting a value's own index back must give its slot's lowest value, so index_of and
    // value_at_index agree.
    EXPECT_EQ(layout.value_at_index(index), c.low);
  }
  // Each of these breaks one rule: lowest 0, then highest 15 below twice 10, then 6 digits.
  EXPECT_THROW(HdrLayout(0, 100, 3), std::invalid_argument);
  EXPECT_THROW(HdrLayout(10, 15, 3), std::invalid_argument);
  EXPECT_THROW(HdrLayout(10, 1000, 6), std::invalid_argument);
}

TEST(HdrHistogram, QuantilesMeanAndDeviationOfKnownValues) {
  // Values 1..1000 sit in unit-wide slots here, so every quantile, min and max is exact.
  HdrHistogram h(1, 60'000'000, 3);
  for (std::uint64_t v = 1; v <= 1000; ++v) EXPECT_TRUE(h.record(v));
  EXPECT_EQ(h.total_count(), 1000u);
  EXPECT_EQ(h.value_at_quantile(0.0), 1u);
  EXPECT_EQ(h.value_at_quantile(0.5), 500u);
  EXPECT_EQ(h.value_at_quantile(0.95), 950u);
  EXPECT_EQ(h.value_at_quantile(0.99), 990u);
  EXPECT_EQ(h.value_at_quantile(0.9991), 1000u) << "a fraction of a value rounds up";
  EXPECT_EQ(h.value_at_quantile(1.5), 1000u);
  EXPECT_EQ(h.max(), 1000u);
  EXPECT_EQ(h.min(), 1u);
  EXPECT_DOUBLE_EQ(h.mean(), 500.5);
  // The population deviation of 1..1000 is sqrt((1000^2 - 1) / 12) = 288.675.
  EXPECT_NEAR(h.stddev(), 288.6749, 1e-4);

  // This layout's 16 buckets end below 2048 << 15 = 67'108'864, so 70'000'000 has no slot.
  EXPECT_FALSE(h.record(70'000'000)) << "beyond the last bucket";
  EXPECT_EQ(h.total_count(), 1000u);

  HdrHistogram empty = hot_path();
  EXPECT_EQ(empty.value_at_quantile(0.5), 0u);
  EXPECT_EQ(empty.max(), 0u);
  EXPECT_EQ(empty.mean(), 0.0);
  EXPECT_TRUE(empty.quantile_steps(5).empty());
}

TEST(HdrHistogram, QuantileWalkEndsWithOneStepAtOne) {
  HdrHistogram h = hot_path();
  // 50 lands in the 8-wide slot 48..55, so every step reports 55 with one count.
  h.record(50);
  const auto steps = h.quantile_steps(5);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front().quantile_iterated_to, 0.0);
  // With 5 ticks, the first step from 0 is 1 / (5 * 2).
  EXPECT_EQ(steps[1].quantile_iterated_to, 0.1) << "the first tick is a tenth";
  EXPECT_EQ(steps.back().quantile_iterated_to, 1.0);
  for (std::size_t i = 1; i < steps.size(); ++i) {
    EXPECT_LT(steps[i - 1].quantile_iterated_to, steps[i].quantile_iterated_to);
    EXPECT_EQ(steps[i].value, 55u);
    EXPECT_EQ(steps[i].cumulative_count, 1u);
  }
}

TEST(HdrHistogram, V2EncodingRunsEmptySlotsAndWritesTheHeader) {
  HdrHistogram h = hot_path();
  h.record(10);  // slot 1
  h.record(10);
  h.record(40);  // slot 5
  // The payload starts after the 40-byte header and is 4 bytes long.
  const std::vector<std::uint8_t> bytes = h.encode_v2();
  const std::vector<std::uint8_t> header = {
      0x1c, 0x84, 0x93, 0x13,  // cookie
      0x00, 0x00, 0x00, 0x04,  // payload length
      0x00, 0x00, 0x00, 0x00,  // normalizing offset
      0x00, 0x00, 0x00, 0x03,  // digits
      0, 0, 0, 0, 0, 0, 0, 10,                               // lowest
      0, 0, 0, 0, 0x3b, 0x9a, 0xca, 0x00,                    // highest
      0x3f, 0xf0, 0, 0, 0, 0, 0, 0,                          // 1.0
  };
  ASSERT_EQ(bytes.size(), header.size() + 4);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
  // slot 0 empty alone (0), count 2 (4), three empty (-3 -> 5), count 1 (2).
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 40, bytes.end()), (std::vector<std::uint8_t>{0, 4, 5, 2}));
}

// Four threads record 10000 values each, while the main thread drains once mid-run and once more
// after the joins.
TEST(HdrRecorder, DrainsEverythingRecordedFromSeveralThreads) {
  HdrRecorder recorder(kLowNs, kHighNs, 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&recorder, t] {
      for (std::uint64_t i = 0; i < 10000; ++i) recorder.record(100 + static_cast<std::uint64_t>(t));
    });
  }
  HdrHistogram collected = hot_path();
  recorder.drain_into(collected);  // a drain while recording loses nothing
  for (auto& t : threads) t.join();
  recorder.drain_into(collected);
  EXPECT_EQ(collected.total_count(), 40000u);
  // Values 100..103 share the slot 96..103 under lowest 10, and that slot's top is 103.
  EXPECT_EQ(collected.max(), 103u);
  // Twice 10^9 is past the last bucket, which ends at 16384 << 16.
  EXPECT_FALSE(recorder.record(kHighNs * 2));
  // The two drains already zeroed every slot.
  EXPECT_EQ(recorder.drain().total_count(), 0u);
}

// ---- files checked by independent readers ---------------------------------

fs::path source_dir() {
  const char* root = std::getenv("TOLV_TEST_SOURCE_DIR");
  // TOLV_TEST_SOURCE_DIR locates the testdata; without it, paths are relative to the working
  // directory.
  return fs::path(root != nullptr ? root : ".") / "components/client/measurement/testdata";
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Returns the command's standard output, or an empty string when the pipe can't be opened.
  if (pipe == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HdrLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests in separate
    // directories.
    dir_ = fs::temp_directory_path() / ("tolv_hdr_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Two histograms with long, sparse and clamped content.
  void write_log() {
    // v grows by half plus 7 at each step, spreading sparse values up to 2'000'000 with counts of
    // 1 to 5. Three counts at kHighNs, the top of the range, follow.
    for (std::uint64_t v = 10; v < 2'000'000; v = v * 3 / 2 + 7) outbound_.record_n(v, v % 5 + 1);
    outbound_.record_n(kHighNs, 3);
    returned_.record(12'345);
    HdrIntervalLogWriter log;
    log.comment("tolv-service hot-path latency, unit=ns, bounds=(10,1000000000,3)");
    log.start_time(1'700'000'000.123);
    log.base_time(1'700'000'000.123);
    ASSERT_TRUE(log.entry("outbound", 0.0, 12.5, outbound_));
    ASSERT_TRUE(log.entry("return", 0.0, 12.5, returned_));
    ASSERT_TRUE(empty_.total_count() == 0);
    // The empty histogram checks that an entry with zero counts is written and read back as well.
    ASSERT_TRUE(log.entry("empty", 0.0, 12.5, empty_));
    ASSERT_TRUE(replace_report_file(dir_ / "run.hlog", log.text()));
  }

  fs::path dir_;
  HdrHistogram outbound_ = hot_path();
  HdrHistogram returned_ = hot_path();
  HdrHistogram empty_ = hot_path();
};

TEST_F(HdrLogFiles, PythonReaderDecodesTheSameCountsAndMax) {
  write_log();
  const std::string out = run("/usr/bin/python3 '" + (source_dir() / "hdr_v2_decode.py").string() + "' '" +
                              (dir_ / "run.hlog").string() + "' 2>&1");
  // The decoder prints one line per entry, and its count and max must equal what each histogram
  // reports.
  const std::string expected =
      "tag=outbound count=" + std::to_string(outbound_.total_count()) + " max=" + std::to_string(outbound_.max()) +
      " digits=3 lowest=10 highest=1000000000 max_column=" + std::to_string(outbound_.max()) + ".000\n" +
      "tag=return count=1 max=" + std::to_string(returned_.max()) +
      " digits=3 lowest=10 highest=1000000000 max_column=" + std::to_string(returned_.max()) + ".000\n" +
      "tag=empty count=0 max=0 digits=3 lowest=10 highest=1000000000 max_column=0.000\n";
  EXPECT_EQ(out, expected);
}

TEST_F(HdrLogFiles, JavaHdrHistogramReadsTheLogWhereAJreIsPresent) {
  const fs::path jar = "/usr/share/java/hdrhistogram.jar";
  // Skipped unless both the jar and a java command exist.
  if (!fs::exists(jar) || run("command -v java").empty()) {
    GTEST_SKIP() << "no JRE with libhdrhistogram-java here";
  }
  write_log();
  for (const auto& [tag, h] : {std::pair<std::string, const HdrHistogram*>{"outbound", &outbound_},
                               {"return", &returned_}}) {
    const fs::path out = dir_ / tag;
    run("java -cp " + jar.string() + " org.HdrHistogram.HistogramLogProcessor -i '" + (dir_ / "run.hlog").string() +
        "' -tag " + tag + " -outputValueUnitRatio 1 -o '" + out.string() + "' 2>&1");
    const std::string text = read_text(out.string() + ".hgrm");
    // Our own footer (mean, deviation, max, count) must be what Java computes.
    const std::string ours = hdr_percentile_text(*h);
    // The footer runs from the last "#[Mean" to the end of our own report.
    const std::string footer = ours.substr(ours.rfind("#[Mean"));
    EXPECT_NE(text.find(footer), std::string::npos) << tag << ":\n" << text;
  }
}

TEST(HdrPercentileReport, MatchesTheGoldenTextOfAKnownHistogram) {
  HdrHistogram h = hot_path();
  // 100 values from 100 to 10'000, two at 1'000'000 and one at kHighNs make 103 counts, as the
  // last line of the report shows.
  for (std::uint64_t i = 1; i <= 100; ++i) h.record(100 * i);
  h.record_n(1'000'000, 2);
  h.record(kHighNs);
  const fs::path path = fs::temp_directory_path() / ("tolv_hdr_golden_" + std::to_string(::getpid()) + ".txt");
  ASSERT_TRUE(write_hdr_percentile_report(path, h));
  const std::string written = read_text(path);
  fs::remove(path);
  EXPECT_EQ(written, read_text(source_dir() / "percentile_golden.txt"));
  EXPECT_TRUE(written.ends_with("Total count    =          103]\n"));
}

TEST(HdrPercentileReport, AnUnwritableDirectoryIsAnError) {
  HdrHistogram h = hot_path();
  // A path under /proc, where no directory can be created, makes the write fail with a message
  // that can be displayed.
  const auto written = write_hdr_percentile_report("/proc/tolv-no-such-dir/out.txt", h);
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().display().empty());
}

}  // namespace
}  // namespace tolv::measurement
