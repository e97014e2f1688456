/*
 * Tests the window check across time zones, leap days and clock changes. A UTC fixture builds
 * stamped console lines relative to the session end and checks how blocks are joined and accepted,
 * and the 65536-byte block limit. The address rule of summary_matches_session is tested on its
 * own.
 */
#include "cs2_console/network_summary.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <ctime>

#include <fmt/format.h>

namespace tolv::cs2_console {
namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  // The previous TZ is saved, and tzset makes localtime_r and mktime use the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // None when TZ was unset; the destructor then unsets it again.
  std::optional<std::string> old_;
};

// POSIX zone one hour east of UTC with summer time from the last Sunday of March to the last
// Sunday of October, ending at 03:00 local.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

std::uint64_t utc_ms(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the current zone.
  return static_cast<std::uint64_t>(::timegm(&tm)) * 1000;
}

TEST(StampWithinWindow, LocalStampsAgainstTheSessionEnd) {
  struct Case {
    const char* label;
    const char* zone;
    std::uint64_t end_ms;
    const char* stamp;
    bool within;
  };
  // The 999 ms show that the end is truncated to whole seconds ("at the end" is d = 0).
  const std::uint64_t end = utc_ms(2026, 3, 7, 21, 15, 9) + 999;
  // Worked zones: the EST5 end is 16:15:09 local, so 16:14:30 is 39 s before it. For the Berlin
  // cases, 01:00:30 UTC is 03:00:30 summer time in March and 03:00:30 winter time in October.
  const Case cases[] = {
      {"60 s before", "UTC0", end, "03/07 21:14:09", true},
      {"61 s before", "UTC0", end, "03/07 21:14:08", false},
      {"at the end", "UTC0", end, "03/07 21:15:09", true},
      {"1 s after", "UTC0", end, "03/07 21:15:10", false},
      {"local offset", "EST5", end, "03/07 16:14:30", true},
      {"utc reading of a local stamp", "EST5", end, "03/07 21:14:30", false},
      {"across new year", "UTC0", utc_ms(2027, 1, 1, 0, 0, 20), "12/31 23:59:50", true},
      {"29 February of a common year", "UTC0", utc_ms(2027, 3, 1, 0, 0, 30), "02/29 00:00:00", false},
      {"29 February of a leap year", "UTC0", utc_ms(2028, 2, 29, 0, 0, 30), "02/29 00:00:00", true},
      {"30 February", "UTC0", utc_ms(2028, 3, 1, 0, 0, 30), "02/30 00:00:00", false},
      {"month 13", "UTC0", end, "13/07 21:15:00", false},
      {"hour 24", "UTC0", utc_ms(2026, 3, 8, 0, 0, 30), "03/07 24:00:00", false},
      {"second 60", "UTC0", utc_ms(2026, 3, 7, 21, 16, 30), "03/07 21:15:60", false},
      {"letters", "UTC0", end, "03/07 21:1a:09", false},
      {"skipped by the change to summer time", kBerlin, utc_ms(2026, 3, 29, 1, 0, 30), "03/29 02:00:00", false},
      {"first summer time stamp", kBerlin, utc_ms(2026, 3, 29, 1, 0, 30), "03/29 03:00:00", true},
      {"repeated by the change to winter time", kBerlin, utc_ms(2026, 10, 25, 2, 0, 30), "10/25 02:59:50", false},
      {"after the repeated hour", kBerlin, utc_ms(2026, 10, 25, 2, 0, 30), "10/25 03:00:00", true},
      {"end past the calendar", "UTC0", 185'480'451'504'000'000ULL, "03/07 21:15:09", false},
  };
  // The zone is reset for each case before the check.
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(stamp_within_window(c.stamp, c.end_ms), c.within) << c.label;
  }
}

class ExtractNetworkSummary : public ::testing::Test {
 protected:
  ExtractNetworkSummary() {
    session_.destination = util::parse_socket_address("192.0.2.1:27015").value();
    session_.destination_text = "192.0.2.1:27015";
    session_.ended_at_ms = utc_ms(2026, 3, 7, 21, 15, 9);
  }
  // "MM/DD HH:MM:SS " of `seconds` before the session end.
  std::string at(int seconds) const {
    // gmtime_r matches the UTC0 zone of the fixture; a negative argument gives a stamp after the
    // end.
    const std::time_t t = static_cast<std::time_t>(session_.ended_at_ms / 1000) - seconds;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  std::string header(int seconds) const { return at(seconds) + "[Client] Source2 engine networking summary.\n"; }
  std::string connection(std::string_view address) const {
    // The connection stamp never affects the window; only the client header's stamp does.
    return at(5) + "[Networking] Summary of connection [#1 'server'] @" + std::string(address) + " rtt\n";
  }

  ScopedTimeZone zone_{"UTC0"};
  EndedTrafficSession session_;
};

TEST_F(ExtractNetworkSummary, JoinsTheClientSectionWithItsConnectionSection) {
  // "something else" ends the client lines, so "late line" is dropped. The double carriage return
  // is stripped, and "after" closes the block.
  const std::string text = "unrelated\n" + header(30) + at(30) + "[Client]     ping 20 ms\n" + at(29) +
                           "something else\n" + at(29) + "[Client]     late line\n" + connection("192.0.2.1:27015") +
                           at(4) + "[Networking]   loss 0%\r\r\n" + at(3) + "after\n";
  EXPECT_EQ(extract_network_summary(text, session_),
            "[Client] Source2 engine networking summary.\n[Client]     ping 20 ms\n"
            "[Networking] Summary of connection [#1 'server'] @192.0.2.1:27015 rtt\n[Networking]   loss 0%\n");
}

TEST_F(ExtractNetworkSummary, AcceptsOnlyWindowAndAddress) {
  struct Case {
    const char* label;
    std::string text;
    bool accepted;
  };
  // A connection section naming the session's server, stamped 5 s before the end.
  const std::string sibling = connection("192.0.2.1:27015");
  // Oversized cases: the overflow clears the window, so a connection section that later starts its
  // own block has no window and is refused.
  const Case cases[] = {
      {"60 s", header(60) + sibling, true},
      {"61 s", header(61) + sibling, false},
      {"after the end", header(-1) + sibling, false},
      {"other server", header(10) + connection("192.0.2.9:27015"), false},
      {"address with a bracket", header(10) + connection("192.0.2.1:27015]"), false},
      {"no at sign", header(10) + at(5) + "[Networking] Summary of connection 192.0.2.1:27015\n", false},
      {"nothing after the at sign", header(10) + at(5) + "[Networking] Summary of connection @ \t\n", false},
      {"tab before the address", header(10) + at(5) + "[Networking] Summary of connection @\t192.0.2.1:27015\n",
       true},
      {"no-break space ends the address",
       header(10) + at(5) + "[Networking] Summary of connection @192.0.2.1:27015\xC2\xA0x\n", true},
      {"unstamped header", "[Client] Source2 engine networking summary.\n" + sibling, false},
      {"second connection section of one header", header(10) + connection("192.0.2.9:1") + sibling, false},
      // A summary is only ever a client block with its sections.
      {"stamp without its space before the header",
       at(10).substr(0, 14) + "`[Client] Source2 engine networking summary.\n" + sibling, false},
      {"stamp and header with no byte between",
       at(10).substr(0, 14) + "[Client] Source2 engine networking summary.\n" + sibling, false},
      {"connection section after an oversized client block",
       header(10) + at(9) + "[Client]     " + std::string(kSummaryBlockLimit, 'x') + "\n" + sibling + at(4) +
           "after\n" + sibling,
       false},
      {"oversized header line, then two connection sections",
       at(10) + "[Client] Source2 engine networking summary." + std::string(kSummaryBlockLimit, 'x') + "\n" +
           sibling + sibling,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_network_summary(c.text, session_).has_value(), c.accepted) << c.label;
  }

  // The second connection section right after the first is a block of its own.
  EXPECT_EQ(extract_network_summary(header(10) + sibling + connection("192.0.2.1:27015"), session_),
            "[Client] Source2 engine networking summary.\n" + sibling.substr(15));

  // Of two accepted blocks the later one is the answer.
  const std::string later = header(8) + at(8) + "[Client]     second\n" + sibling;
  // Both blocks pass, and the one from 8 s before the end replaces the one from 20 s before it.
  EXPECT_EQ(extract_network_summary(header(20) + sibling + later, session_),
            "[Client] Source2 engine networking summary.\n[Client]     second\n" + sibling.substr(15));

  // No destination, no answer.
  session_.destination.reset();
  EXPECT_EQ(extract_network_summary(header(10) + sibling, session_), std::nullopt);
}

TEST_F(ExtractNetworkSummary, BlockSizeLimit) {
  const std::string head = "[Client] Source2 engine networking summary.\n";
  const std::string conn = connection("192.0.2.1:27015").substr(15);
  // Filler lines so that the block with its last line feed is 65536 bytes, or one more.
  for (const std::size_t total : {std::size_t{65536}, std::size_t{65537}}) {
    // The filler makes the block end at exactly the total. For 65536, the last 12-byte line lands
    // on 65535 before its line feed and fits; one more byte overflows it.
    const std::size_t filler = total - head.size() - conn.size() - 2 * std::string_view("[Networking]\n").size();
    const std::string text = header(10) + connection("192.0.2.1:27015") + at(4) + "[Networking]" +
                             std::string(filler, 'x') + "\n" + at(4) + "[Networking]\n";
    const auto summary = extract_network_summary(text, session_);
    if (total == 65536) {
      ASSERT_TRUE(summary);
      EXPECT_EQ(summary->size(), 65536u);
    } else {
      EXPECT_EQ(summary, std::nullopt);
    }
  }
}

// The first case allows bytes before "@". In the second, the first connection line has no "@". In
// the third, the line lacks the space after "connection", so no line qualifies.
TEST(SummaryMatchesSession, FirstConnectionLineDecides) {
  EndedTrafficSession session;
  session.destination = util::parse_socket_address("[2001:db8::1]:27015").value();
  session.destination_text = "[2001:db8::1]:27015";
  EXPECT_TRUE(summary_matches_session("[Networking] Summary of connection x@[2001:db8::1]:27015 y\n", session));
  EXPECT_FALSE(summary_matches_session(
      "[Networking] Summary of connection no at\n[Networking] Summary of connection @[2001:db8::1]:27015\n", session));
  EXPECT_FALSE(summary_matches_session("[Networking] Summary of connection@[2001:db8::1]:27015\n", session));
}

}  // namespace
}  // namespace tolv::cs2_console
