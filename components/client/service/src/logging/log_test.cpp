/*
 * Tests the logging macros and their gate. With neither a logger nor a capture, nothing is enabled
 * and field expressions are never evaluated. A CaptureSink records the level, target, message,
 * field text and rendered line. An installed Filter decides per target, and a credential field or
 * a Secret value comes out as kRedacted. Concurrent emitters lose no events. The logger is
 * process-wide, so a test that installs one uninstalls it before it ends.
 */
#include "logging/log.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/logger.hpp"

namespace tolv::logging {
namespace {

TEST(LogFacade, NothingIsEnabledWithoutLoggerOrCapture) {
  // Clears any logger left by an earlier test, so the gate depends only on there being no capture.
  uninstall_logger();
  EXPECT_FALSE(enabled(Level::kError, "tolv_service"));
  int evaluated = 0;
  // count() bumps evaluated, so the macro must check enabled() before it builds the field list for
  // the counter to stay at 0.
  auto count = [&] { return ++evaluated; };
  TOLV_ERROR("tolv_service", "dropped", {{"n", count()}});
  EXPECT_EQ(evaluated, 0);
}

TEST(LogFacade, CaptureRecordsLevelTargetMessageAndFields) {
  CaptureSink capture;
  TOLV_WARN("tolv_service::state", "control lock poisoned setting preparing");
  TOLV_INFO("tolv_service", "client build info",
            {{"client_instance_id", "00000000000000FF"}, {"pid", 4321u}, {"ok", false}, {"ratio", 1.5}});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::kWarn);
  EXPECT_EQ(events[0].target, "tolv_service::state");
  EXPECT_EQ(events[0].message, "control lock poisoned setting preparing");
  EXPECT_TRUE(events[0].fields.empty());

  // Field values are kept as text: unsigned 4321 becomes "4321", bool false becomes "false" and
  // double 1.5 becomes "1.5".
  EXPECT_EQ(events[1].field("client_instance_id"), "00000000000000FF");
  EXPECT_EQ(events[1].field("pid"), "4321");
  EXPECT_EQ(events[1].field("ok"), "false");
  EXPECT_EQ(events[1].field("ratio"), "1.5");
  EXPECT_FALSE(events[1].field("missing").has_value());
  // Only the suffix is compared: level, then target with a colon, the message, and key=value pairs
  // in the order given; whatever comes before the level is not checked.
  EXPECT_TRUE(events[1].line.ends_with(
      " INFO tolv_service: client build info client_instance_id=00000000000000FF pid=4321 ok=false ratio=1.5\n"))
      << events[1].line;
  EXPECT_TRUE(capture.contains("client build info"));
  EXPECT_EQ(capture.find("client build info").size(), 1u);
}

TEST(LogFacade, CaptureFilterDecidesWhatItSeesAndFieldsAreNotBuiltOtherwise) {
  // The capture filters at kInfo, so the DEBUG call is dropped before its fields are built;
  // count() runs once and the kept event's n is 1.
  CaptureSink capture(Level::kInfo);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  TOLV_DEBUG("tolv_service", "too verbose", {{"n", count()}});
  TOLV_INFO("tolv_service", "kept", {{"n", count()}});
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].field("n"), "1");
}

TEST(LogFacade, CredentialsNeverReachCaptureOrLine) {
  CaptureSink capture;
  const std::string token = "ZW1haWw6cGFzc3dvcmQ=";
  TOLV_INFO("tolv_service", "api session installed",
            {{"api_token", token}, {"credential", Secret(token)}, {"base_url", "http://127.0.0.1:8080"}});
  // at(0) throws when nothing was captured, which fails the test instead of reading past the end.
  const auto e = capture.find("api session installed").at(0);
  EXPECT_EQ(e.field("api_token"), std::string(kRedacted));
  EXPECT_EQ(e.field("credential"), std::string(kRedacted));
  EXPECT_EQ(e.field("base_url"), "http://127.0.0.1:8080");
  // The raw token must appear nowhere in the rendered line, not only in the field values.
  EXPECT_EQ(e.line.find(token), std::string::npos) << e.line;
}

TEST(LogFacade, InstalledFilterAppliesPerTarget) {
  // The default level is info and tolv_service is raised to debug; the assertions show this also
  // covers the child target tolv_service::runtime, while hyper stays at info.
  auto filter = Filter::parse("info,tolv_service=debug");
  ASSERT_TRUE(filter.has_value());
  std::FILE* console = std::tmpfile();
  // No file layer (nullptr) and an uncolored console writing to a temp file, so the text can be
  // read back exactly.
  install_logger({std::move(*filter), ConsoleLayer{console, false}, nullptr});
  EXPECT_TRUE(enabled(Level::kDebug, "tolv_service::runtime"));
  EXPECT_FALSE(enabled(Level::kDebug, "hyper"));
  EXPECT_FALSE(enabled(Level::kTrace, "tolv_service"));
  TOLV_DEBUG("tolv_service::runtime", "visible");
  TOLV_DEBUG("hyper", "hidden");
  uninstall_logger();
  std::rewind(console);
  // Reads at most 511 bytes and keeps the zero terminator; the expected lines fit easily.
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, console);
  const std::string text(buf, n);
  std::fclose(console);
  EXPECT_NE(text.find("DEBUG tolv_service::runtime: visible\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(LogFacade, EmittingFromManyThreadsWhileCapturing) {
  CaptureSink capture;
  std::vector<std::thread> threads;
  // Four threads of 250 events each should give 1000 captured ticks; any lost event lowers the
  // count.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) TOLV_INFO("tolv_service", "tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.find("tick").size(), 1000u);
}

}  // namespace
}  // namespace tolv::logging
