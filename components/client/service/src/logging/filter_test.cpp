/*
 * Checks which flag values become which filter text, that the longest matching target decides, and
 * that unnamed targets stay off without a bare level. Also checks which level spellings parse, and
 * which directives are refused with what message.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace tolv::logging {
namespace {

TEST(DefaultLogFilter, ChoosesTheFilterText) {
  struct Case {
    std::optional<std::string_view> value;
    std::string_view expected;
  };
  // Only an exact trimmed "debug" or "trace" is rewritten. "Trace" and " warn " pass through
  // unchanged, spaces included.
  const Case cases[] = {
      {std::nullopt, "tolv_service=info,corvan_steamworks_sdr=info"},
      {"debug", "info,tolv_service=debug"},
      {" \ttrace  ", "info,tolv_service=trace"},
      {"Trace", "Trace"},
      {" warn ", " warn "},
      {"tolv_service=debug,hyper=info", "tolv_service=debug,hyper=info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_log_filter(c.value), c.expected) << c.value.value_or("<none>");
  }
}

TEST(Filter, MostSpecificDirectiveDecides) {
  auto f = Filter::parse("info,tolv_service=debug,tolv_service::grpc=warn");
  ASSERT_TRUE(f.has_value()) << f.error();
  struct Case {
    Level level;
    std::string_view target;
    bool enabled;
  };
  // The parsed order is tolv_service::grpc=warn, tolv_service=debug, then the bare info. So grpc
  // and its children stop at warn, while other targets such as hyper fall to info.
  const Case cases[] = {
      {Level::kDebug, "tolv_service", true},
      {Level::kDebug, "tolv_service::runtime", true},
      {Level::kTrace, "tolv_service::runtime", false},
      {Level::kInfo, "tolv_service::grpc", false},
      {Level::kWarn, "tolv_service::grpc::server", true},
      {Level::kInfo, "hyper", true},
      {Level::kDebug, "hyper", false},
      // A directive names a module and its children, not every name that shares a prefix.
      {Level::kDebug, "tolv_service_extra", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.target << " " << level_name(c.level);
  }
  // debug is the loosest of warn, debug and info.
  EXPECT_EQ(f->max_level(), static_cast<std::uint8_t>(Level::kDebug));
}

TEST(Filter, DefaultFilterLeavesUnnamedTargetsOff) {
  auto f = Filter::parse(kDefaultLogFilter);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->enabled(Level::kInfo, "tolv_service::runtime"));
  EXPECT_TRUE(f->enabled(Level::kInfo, "corvan_steamworks_sdr"));
  EXPECT_FALSE(f->enabled(Level::kDebug, "tolv_service"));
  // The default text has no bare level, so a target it does not name is off even for errors.
  EXPECT_FALSE(f->enabled(Level::kError, "hyper"));
}

TEST(Filter, AcceptsLevelSpellings) {
  // A bare target admits trace for it. Spaces around "=" and a trailing comma are ignored.
  for (std::string_view text : {"TRACE", "Trace", "5", "tolv_service=TRACE", "tolv_service", " tolv_service = trace ,"}) {
    auto f = Filter::parse(text);
    ASSERT_TRUE(f.has_value()) << text << ": " << f.error();
    EXPECT_TRUE(f->enabled(Level::kTrace, "tolv_service")) << text;
  }
  // The text has only blank pieces, so parse adds an error-level catch-all.
  auto empty = Filter::parse(" , ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->enabled(Level::kError, "anything"));
  EXPECT_FALSE(empty->enabled(Level::kWarn, "anything"));
  auto off = Filter::parse("off");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled(Level::kError, "tolv_service"));
  EXPECT_EQ(off->max_level(), 0);
}

TEST(Filter, RefusesBadDirectives) {
  // These are refused for, in turn: an unknown level, an empty target, a space in a target, a
  // level text of "b=c", and brackets in a target.
  for (std::string_view text : {"tolv_service=loud", "=info", "tolv service", "a=b=c", "x[span]=info"}) {
    auto f = Filter::parse(text);
    EXPECT_FALSE(f.has_value()) << text;
  }
  EXPECT_EQ(Filter::parse("tolv_service=loud").error(),
            "invalid level 'loud' in filter directive 'tolv_service=loud': expected one of off, "
            "error, warn, info, debug, trace or a number 0-5");
}

}  // namespace
}  // namespace tolv::logging
