/*
 * Checks the timestamp text and the field layout. Also checks that control characters cannot split
 * an event into two lines, that credential fields are redacted by kind and by name, and that
 * colour escapes appear only on request.
 */
#include "logging/format.hpp"

#include <gtest/gtest.h>

namespace tolv::logging {
namespace {

using namespace std::chrono;

// Builds a UTC time point from calendar parts plus a sub-second fraction, converted to the clock's
// own resolution.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds frac) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         duration_cast<system_clock::duration>(frac);
}

std::string line_of(const Event& e, system_clock::time_point t, bool color = false) {
  fmt::memory_buffer b;
  append_event_line(b, e, t, color);
  return fmt::to_string(b);
}

TEST(LogTimestamp, ThreeFractionDigitsTruncatedAndZ) {
  EXPECT_EQ(format_log_timestamp(at(2026, 12, 13, 7, 27, 38, 123'999'999ns)), "2026-12-13T07:27:38.123Z");
  EXPECT_EQ(format_log_timestamp(at(2024, 2, 29, 0, 0, 0, 0ns)), "2024-02-29T00:00:00.000Z");
  EXPECT_EQ(format_log_timestamp(at(1999, 12, 31, 23, 59, 59, 999'000'000ns)), "1999-12-31T23:59:59.999Z");
}

TEST(EventLine, LayoutAndFieldForms) {
  const Field fields[] = {{"client_instance_id", "00000000000000FF"}, {"count", 3},
                          {"delta", -2},  {"ratio", 0.5},
                          {"ok", true},   {"error", "no route to host"},
                          {"empty", ""}};
  const Event e{Level::kInfo, "tolv_service", "client build info", fields};
  // The two spaces before INFO come from right-aligning the level to five characters. The hex id
  // has no special characters and stays unquoted, while the spaced error text and the empty value
  // are quoted.
  EXPECT_EQ(line_of(e, at(2026, 1, 2, 3, 4, 5, 6'000'000ns)),
            "2026-01-02T03:04:05.006Z  INFO tolv_service: client build info "
            "client_instance_id=00000000000000FF count=3 delta=-2 ratio=0.5 ok=true "
            "error=\"no route to host\" empty=\"\"\n");
}

TEST(EventLine, OneEventIsAlwaysOneLine) {
  // The value carries a newline followed by text shaped like a complete log line.
  const Field fields[] = {{"peer", "x\ny 2026-01-01T00:00:00.000Z ERROR forged: line"}};
  const Event e{Level::kWarn, "tolv_service::grpc", "bad\nmessage", fields};
  const std::string line = line_of(e, at(2026, 1, 1, 0, 0, 0, 0ns));
  // The only newline is the final line end, which proves the embedded ones were escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find("peer=\"x\\ny 2026"), std::string::npos) << line;
  EXPECT_NE(line.find(" WARN tolv_service::grpc: bad\\nmessage"), std::string::npos) << line;
}

TEST(EventLine, CredentialsAreRedacted) {
  const Field fields[] = {{"api_token", "dXNlcjpwYXNz"},
                          {"local_api_token", "tok-123"},
                          {"Authorization", "Basic dXNlcjpwYXNz"},
                          {"value", Secret("hunter2")},
                          {"token_count", 2},
                          {"has_token", true}};
  const Event e{Level::kInfo, "tolv_service", "session installed", fields};
  const std::string line = line_of(e, at(2026, 1, 1, 0, 0, 0, 0ns));
  for (std::string_view secret : {"dXNlcjpwYXNz", "tok-123", "hunter2"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // Numeric and boolean fields with "token" in their names stay visible.
  EXPECT_NE(line.find("api_token=[redacted] local_api_token=[redacted] Authorization=[redacted] "
                      "value=[redacted] token_count=2 has_token=true"),
            std::string::npos)
      << line;
}

TEST(EventLine, ColoursOnlyWhenAsked) {
  const Event e{Level::kError, "tolv_service", "boom", {}};
  const auto t = at(2026, 1, 1, 0, 0, 0, 0ns);
  EXPECT_EQ(line_of(e, t).find('\x1b'), std::string::npos);
  const std::string colored = line_of(e, t, true);
  // The level name is wrapped in the red escape and a reset.
  EXPECT_NE(colored.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << colored;
}

}  // namespace
}  // namespace tolv::logging
