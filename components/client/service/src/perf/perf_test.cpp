/*
 * Tests for the perf report. Each test gets its own temporary directory and a `SetClock` whose
 * monotonic and wall instants the test moves by hand. The tests check clamping at the bounds, the
 * exact `meta.json` text and the log header for a run with no packets, an outside Python decoder
 * reading the interval log, and a table of awkward directories and a wall clock set back.
 */
#include "perf/perf.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tolv::perf {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Both clocks set by the test; the wall clock may go back.
class SetClock final : public state::StateClock {
 public:
  state::MonotonicInstant now() const override { return mono; }
  state::WallInstant wall_now() const override { return wall; }
  boost::asio::awaitable<void> sleep_until(state::MonotonicInstant) const override { co_return; }
  // One hour past the epoch, so moving the monotonic instant back would not cross zero.
  state::MonotonicInstant mono = state::MonotonicInstant{} + std::chrono::hours(1);
  // Gives `started_at_ms` 1700000000250 and the log start time "1700000000.250".
  state::WallInstant wall = state::WallInstant{} + std::chrono::seconds(1'700'000'000) + milliseconds(250);
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PerfReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and separate tests out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("tolv_perf_" + std::to_string(::getpid()) + "_" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Game 1 gives "fake" in `meta.json`; the id gives "000000000000AB12".
  SessionInfo info() {
    SessionInfo i;
    i.client_instance_id = 0xAB12;
    i.game = 1;
    i.client_version = "0.1.0";
    i.git_sha = "abc";
    i.git_branch = "main";
    i.git_dirty = true;
    i.packet_relay_mode = "nf";
    return i;
  }

  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  fs::path root_;
};

// Outbound receives 2 s and exactly 1 s; return receives 0 and 1234 ns. Only the 2 s sample is
// counted as clamped.
TEST_F(PerfReport, RecordingClampsIntoTheBounds) {
  HotPathLatencyStats stats = new_hot_path_histograms(clock);
  const struct {
    nanoseconds elapsed;
    HotPathDirection direction;
  } samples[] = {
      {std::chrono::seconds(2), HotPathDirection::Outbound},     // clamped to 1 s
      {nanoseconds(1'000'000'000), HotPathDirection::Outbound},  // exactly 1 s is not clamped
      {nanoseconds(0), HotPathDirection::Return},                // recorded as 10
      {nanoseconds(1234), HotPathDirection::Return},
  };
  for (const auto& s : samples) record_hot_path_latency(stats, s.direction, s.elapsed);
  EXPECT_EQ(stats.outbound_clamped_high, 1u);
  EXPECT_EQ(stats.return_clamped_high, 0u);
  const auto report = write_perf_report(stats, root_ / "s", info());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->outbound.count, 2u);
  EXPECT_EQ(report->outbound.clamped_high, 1u);
  // The 2 s sample was recorded at the 1 s bound, so the maximum is the top of that slot and not 2
  // s.
  EXPECT_EQ(report->outbound.max, 1'000'341'503u) << "the highest value of the 1 s slot";
  EXPECT_EQ(report->returned.count, 2u);
  EXPECT_EQ(report->returned.p50, 15u) << "0 ns was recorded as 10 (slot 8..15)";
}

// Both clocks advance 12,345 ms, so `ended_at_ms` is 1700000000250 + 12345 = 1700000012595 and
// `duration_ms` is 12345.
TEST_F(PerfReport, ARunWithoutPacketsWritesAllFourFilesInOrder) {
  HotPathLatencyStats stats = new_hot_path_histograms(clock);
  clock->mono += milliseconds(12'345);
  clock->wall += milliseconds(12'345);
  const fs::path dir = root_ / "sessions" / "20261213T081530Z_fake";
  const auto report = write_perf_report(stats, dir, info());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->duration_ms, 12'345u);
  EXPECT_EQ(report->outbound.count, 0u);

  for (const char* name : {"client_packet_latency.hlog", "client_packet_latency_out.txt",
                           "client_packet_latency_ret.txt", "meta.json"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  // Exactly four entries means the replaced writes left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4) << "no temporary file left";

  const std::string meta = read_text(dir / "meta.json");
  // The whole JSON text is compared, so key order and the summary's field set are both fixed by
  // this test.
  EXPECT_EQ(meta,
            "{\"session_id\":\"20261213T081530Z_fake\",\"started_at_ms\":1700000000250,\"ended_at_ms\":1700000012595,"
            "\"duration_ms\":12345,\"client_id\":\"000000000000AB12\",\"profile_id\":1,\"game\":\"fake\","
            "\"client_version\":\"0.1.0\",\"git_sha\":\"abc\",\"git_branch\":\"main\",\"git_dirty\":true,"
            "\"notes\":null,\"summary\":{\"outbound\":{\"n\":0,\"p50_ns\":0,\"p99_ns\":0,\"p999_ns\":0,"
            "\"p9999_ns\":0,\"max_ns\":0,\"clamped_high\":0},\"return\":{\"n\":0,\"p50_ns\":0,\"p99_ns\":0,"
            "\"p999_ns\":0,\"p9999_ns\":0,\"max_ns\":0,\"clamped_high\":0}},\"packet_relay_mode\":\"nf\","
            "\"hdr_low_ns\":10,\"hdr_high_ns\":1000000000,\"hdr_sigfig\":3}\n");

  const std::string hlog = read_text(dir / "client_packet_latency.hlog");
  // An entry runs from 0.000 to 12.345 seconds, which is the monotonic run length.
  EXPECT_TRUE(hlog.starts_with("#tolv-service hot-path latency, unit=ns, bounds=(10,1000000000,3)\n"
                               "#[StartTime: 1700000000.250 (seconds since epoch)]\n"
                               "#[BaseTime: 1700000000.250 (seconds since epoch)]\n"
                               "Tag=outbound,0.000,12.345,0.000,"))
      << hlog;
  EXPECT_NE(hlog.find("\nTag=return,0.000,12.345,0.000,"), std::string::npos);
}

// Records 500 outbound samples of 997 ns to 498,500 ns, and one return sample of 3 s that is
// clamped to the top slot.
TEST_F(PerfReport, HlogDecodesWithTheIndependentReader) {
  HotPathLatencyStats stats = new_hot_path_histograms(clock);
  for (int i = 1; i <= 500; ++i) record_hot_path_latency(stats, HotPathDirection::Outbound, nanoseconds(i * 997));
  record_hot_path_latency(stats, HotPathDirection::Return, std::chrono::seconds(3));
  const auto report = write_perf_report(stats, root_ / "s", info());
  ASSERT_TRUE(report);
  // The script is found under `TOLV_TEST_SOURCE_DIR` if it is set, and under the working directory
  // if it is not.
  const char* source = std::getenv("TOLV_TEST_SOURCE_DIR");
  const fs::path script = fs::path(source != nullptr ? source : ".") / "components/client/measurement/testdata/hdr_v2_decode.py";
  // Runs the decoder through a pipe and collects its standard output. A null pipe means the
  // process could not be started.
  FILE* pipe = ::popen(("/usr/bin/python3 '" + script.string() + "' '" + (root_ / "s/client_packet_latency.hlog").string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  EXPECT_NE(out.find("tag=outbound count=500 max=" + std::to_string(report->outbound.max)), std::string::npos) << out;
  // The clamped 3 s return sample decodes to the top value of the 1 s slot, the same value as in
  // the clamping test.
  EXPECT_NE(out.find("tag=return count=1 max=1000341503"), std::string::npos) << out;
}

// A plain file named "plain-file" is created first, so that making a directory under it fails.
TEST_F(PerfReport, BadInputTable) {
  std::ofstream(root_ / "plain-file") << "x";
  struct Case {
    const char* name;
    fs::path dir;
    bool set_clock_back;
    bool ok;
    std::string session_id;
  };
  const Case cases[] = {
      {"non-UTF-8 directory name", root_ / std::string("caf\xE9"), false, true, "unknown"},
      {"trailing separator", root_ / "named" / "", false, true, "named"},
      {"wall clock set back", root_ / "back", true, true, "back"},
      {"directory under a plain file", root_ / "plain-file" / "s", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = std::make_shared<SetClock>();
    HotPathLatencyStats stats = new_hot_path_histograms(local);
    // Moves the wall clock back one hour after the start was taken, so `now_wall` comes before
    // `started_wall`.
    if (c.set_clock_back) local->wall -= std::chrono::hours(1);
    const auto report = write_perf_report(stats, c.dir, info());
    ASSERT_EQ(report.has_value(), c.ok);
    if (!c.ok) {
      // The failure text names the path that could not be created.
      EXPECT_NE(report.error().display().find("plain-file"), std::string::npos) << report.error().display();
      continue;
    }
    // None of the clocks move in these cases, so every successful case expects a duration of 0,
    // and so does the one set back.
    EXPECT_EQ(report->duration_ms, 0u);
    const auto meta = boost::json::parse(read_text(c.dir / "meta.json")).as_object();
    EXPECT_EQ(meta.at("session_id").as_string(), c.session_id);
    EXPECT_EQ(meta.at("duration_ms").to_number<std::uint64_t>(), 0u);
  }
}

}  // namespace
}  // namespace tolv::perf
