/*
 * Drives the measurement validators with a known-good baseline that each case edits in one way.
 * Each case checks either acceptance or the exact error text, at both edges of every limit. A
 * second test covers identifier trimming and confirms that identifier errors come before settings
 * errors.
 */
#include "state/control/measurement_request.hpp"

#include <gtest/gtest.h>

namespace tolv::state {
namespace {

// A baseline that passes every check: 10 s, 50 pps, a 60 s TTL, the 200 ms timeout and a 500 ms
// snapshot interval.
MeasurementSettings valid() {
  MeasurementSettings s;
  s.duration_secs = 10;
  s.probe_rate_pps = 50;
  // Durations are built as {seconds, nanoseconds} pairs. {0, 200'000'000} is 200 ms.
  s.cache_ttl = {60, 0};
  s.probe_timeout = {0, 200'000'000};
  s.snapshot_interval = {0, 500'000'000};
  return s;
}

// One edit of the baseline and the expected outcome. `edit` is a plain function pointer, so each
// case lambda must be captureless.
struct LimitCase {
  std::string_view what;
  void (*edit)(MeasurementSettings&);
  std::string_view error;  // empty: accepted
};

// Each limit is tested just inside and just outside its bound, down to 1 ns for the
// duration-valued fields.
TEST(MeasurementLimits, BoundsAndTheirTexts) {
  const LimitCase cases[] = {
      {"valid", [](MeasurementSettings&) {}, ""},
      {"duration 0", [](MeasurementSettings& s) { s.duration_secs = 0; }, "measurement duration_secs must be greater than zero"},
      {"duration 60", [](MeasurementSettings& s) { s.duration_secs = 60; }, ""},
      {"duration 61", [](MeasurementSettings& s) { s.duration_secs = 61; }, "measurement duration_secs must be <= 60"},
      {"rate 0", [](MeasurementSettings& s) { s.probe_rate_pps = 0; }, "measurement probe_rate_pps must be greater than zero"},
      {"rate 256", [](MeasurementSettings& s) { s.probe_rate_pps = 256; }, ""},
      {"rate 257", [](MeasurementSettings& s) { s.probe_rate_pps = 257; }, "measurement probe_rate_pps must be <= 256"},
      {"ttl 0", [](MeasurementSettings& s) { s.cache_ttl = {0, 0}; }, "measurement cache_ttl must be greater than zero"},
      {"ttl 1 ns", [](MeasurementSettings& s) { s.cache_ttl = {0, 1}; }, ""},
      {"ttl 3600 s", [](MeasurementSettings& s) { s.cache_ttl = {3600, 0}; }, ""},
      {"ttl 3600 s + 1 ns", [](MeasurementSettings& s) { s.cache_ttl = {3600, 1}; },
       "measurement cache_ttl_seconds must be <= 3600"},
      {"timeout 0", [](MeasurementSettings& s) { s.probe_timeout = {0, 0}; },
       "measurement probe_timeout_ms must equal the canonical 200 ms loss timeout"},
      {"timeout 199 ms", [](MeasurementSettings& s) { s.probe_timeout = {0, 199'000'000}; },
       "measurement probe_timeout_ms must equal the canonical 200 ms loss timeout"},
      {"timeout 201 ms", [](MeasurementSettings& s) { s.probe_timeout = {0, 201'000'000}; },
       "measurement probe_timeout_ms must equal the canonical 200 ms loss timeout"},
      {"snapshot 0", [](MeasurementSettings& s) { s.snapshot_interval = {0, 0}; },
       "measurement snapshot_interval must be greater than zero"},
      {"snapshot 50 ms", [](MeasurementSettings& s) { s.snapshot_interval = {0, 50'000'000}; }, ""},
      {"snapshot 49.999999 ms", [](MeasurementSettings& s) { s.snapshot_interval = {0, 49'999'999}; },
       "measurement snapshot_interval_ms must be >= 50"},
      {"snapshot 5000 ms", [](MeasurementSettings& s) { s.snapshot_interval = {5, 0}; }, ""},
      {"snapshot 5000 ms + 1 ns", [](MeasurementSettings& s) { s.snapshot_interval = {5, 1}; },
       "measurement snapshot_interval_ms must be <= 5000"},
      {"everything wrong", [](MeasurementSettings& s) { s = MeasurementSettings{0, 9999, {0, 0}, {9, 0}, {99, 0}}; },
       "measurement duration_secs must be greater than zero"},
  };
  // Each case starts from a fresh baseline, so edits never accumulate from one case to the next.
  for (const auto& c : cases) {
    MeasurementSettings settings = valid();
    c.edit(settings);
    const auto result = validate_measurement_limits(settings);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what << ": " << (result ? "" : result.error());
    } else {
      // ASSERT stops this test before `error()` is read from a result that holds a value.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

// Trims the three identifiers, then confirms they are checked in order before the settings.
TEST(MeasurementRequest, TextsAreTrimmedAndCheckedFirst) {
  // Each identifier carries leading or trailing white space. The test expects it stripped,
  // including the escaped byte sequence after the provider.
  auto ok = validate_measurement_request(" fra \n", "\tcs2", "vexor\xe3\x80\x80", valid());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->destination_pop_id, "fra");
  EXPECT_EQ(ok->game_id, "cs2");
  EXPECT_EQ(ok->provider, "vexor");
  EXPECT_EQ(ok->settings.duration_secs, 10u);

  // The settings are deliberately invalid, so every identifier error below proves the identifiers
  // are checked first.
  MeasurementSettings bad = valid();
  bad.duration_secs = 0;
  // All three identifiers are empty here, and only the first one is reported.
  EXPECT_EQ(validate_measurement_request("", "", "", bad).error(), "destination_pop_id must not be empty");
  EXPECT_EQ(validate_measurement_request("fra", "  ", "p", bad).error(), "game_id must not be empty");
  // An identifier made only of this escaped byte sequence trims to empty.
  EXPECT_EQ(validate_measurement_request("fra", "cs2", "\xc2\xa0", bad).error(), "provider must not be empty");
  EXPECT_EQ(validate_measurement_request("fra", "cs2", "p", bad).error(),
            "measurement duration_secs must be greater than zero");
}

}  // namespace
}  // namespace tolv::state
