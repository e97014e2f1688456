// Pieces of the start-up sequence that are plain values.

#include "main/run_service.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "error_monitoring/error_monitoring.hpp"
#include "main/converters.hpp"
#include "main/service_error.hpp"

namespace tolv::main {
namespace {

// These cases fix unix_millis's rules: seconds times 1000 plus the nanoseconds truncated to whole
// milliseconds, zero for any time before the epoch, and the uint64 maximum instead of a wrapped
// value. For example 1'700'000'000 s and 999'999'999 ns give 1'700'000'000'999, the last 999'999
// ns dropped; -1 s plus half a second is still before the epoch and clamps to 0.
TEST(UnixMillis, TruncatesSaturatesAndClampsBeforeTheEpoch) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(unix_millis(0, 0), 0u);
  EXPECT_EQ(unix_millis(1'700'000'000, 999'999'999), 1'700'000'000'999u);
  EXPECT_EQ(unix_millis(-1, 500'000'000), 0u);
  EXPECT_EQ(unix_millis(std::numeric_limits<std::int64_t>::max(), 0), kMax);
  // The largest second that still fits, plus nanoseconds that would overflow.
  constexpr auto kLastSecond = static_cast<std::int64_t>(kMax / 1000);
  EXPECT_EQ(unix_millis(kLastSecond, 0), static_cast<std::uint64_t>(kLastSecond) * 1000);
  // kLastSecond * 1000 is 615 below kMax, so adding 999 ms would pass it by 384; the result
  // saturates at kMax.
  EXPECT_EQ(unix_millis(kLastSecond, 999'000'000), kMax);
}

// The limit is kStopOutsideBudget minus the time since the stop request, floored at zero: a stop
// 1.2 s ago leaves 300 ms of the 1500 ms budget, and one 60 s ago leaves nothing. With no stop
// request the whole error_monitoring flush time applies.
TEST(ExitFlushLimit, WhatIsLeftOfTheStopsTime) {
  using std::chrono::milliseconds;
  // An hour past the clock's zero, so subtracting up to 60 s still gives a valid time point.
  const auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const struct {
    const char* name;
    std::optional<milliseconds> stopped_ago;  // none: no stop request (a failure)
    milliseconds limit;
  } cases[] = {
      {"no stop request", std::nullopt, error_monitoring::kShutdownFlushTime},
      {"stopped just now", milliseconds(0), kStopOutsideBudget},
      {"stopped 1.2 s ago", milliseconds(1200), kStopOutsideBudget - milliseconds(1200)},
      {"stopped as the budget ends", kStopOutsideBudget, milliseconds(0)},
      {"stopped long ago", milliseconds(60'000), milliseconds(0)},
  };
  for (const auto& c : cases) {
    std::optional<std::chrono::steady_clock::time_point> stop;
    if (c.stopped_ago) stop = now - *c.stopped_ago;
    EXPECT_EQ(exit_flush_limit(stop, now), c.limit) << c.name;
  }
}

TEST(RandomClientInstanceId, IsAVersion4UuidPrefixReadBackAsLogged) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t id = random_client_instance_id();
    // Bytes 0 to 7 are read big-endian, so byte 6 sits in bits 8 to 15 and its high nibble, the
    // UUID version, is bits 12 to 15.
    EXPECT_EQ((id >> 12) & 0xF, 0x4u) << std::hex << id;  // byte 6's high nibble
    seen.insert(id);
    // The log's 16 upper-case digits parse back to the same id.
    char text[17];
    // "%016llX" writes exactly 16 zero-padded upper-case hex digits, so text needs 17 chars with
    // the terminator.
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(id));
    EXPECT_EQ(parse_client_id(text), id);
  }
  // 64 distinct values out of 64 calls: no id repeated in this run.
  EXPECT_EQ(seen.size(), 64u);
}

// Message errors debug as a quoted string, io_other errors as a Custom record of kind Other, and
// chains join their causes with ": " for display but list them numbered under "Caused by:" for
// debug.
TEST(ServiceErrorForms, DiagnosticFormsFollowTheErrorKind) {
  EXPECT_EQ(ServiceError::message("--api-url must be set").debug_string(), "\"--api-url must be set\"");
  const ServiceError io = ServiceError::io_other("unable to open database file: /x");
  EXPECT_EQ(io.display(), "unable to open database file: /x");
  EXPECT_EQ(io.debug_string(), "Custom { kind: Other, error: \"unable to open database file: /x\" }");
  const ServiceError chained =
      ServiceError::chain(util::ErrorChain("failed to listen", util::ErrorChain("Address already in use (os error 98)")));
  EXPECT_EQ(util::error_chain_message(chained), "failed to listen: Address already in use (os error 98)");
  EXPECT_EQ(chained.debug_string(), "failed to listen\n\nCaused by:\n    0: Address already in use (os error 98)");
}

}  // namespace
}  // namespace tolv::main
