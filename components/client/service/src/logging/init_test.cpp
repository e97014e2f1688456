/*
 * Drives init_logging against a temporary directory, with a temporary file as the console and
 * complaints collected in a vector. Each test installs the logger through init_logging, and the
 * fixture uninstalls it afterwards. Cases cover the file path and its permissions, and the console
 * layer only for terminals. They also cover the fallbacks with their exact messages, an invalid
 * filter, and pruning of expired files.
 */
#include "logging/init.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "util/temp_dir.hpp"

namespace tolv::logging {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Flushes and rewinds so everything written through the FILE so far is read back from its start.
std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

class InitLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = std::tmpfile();
    // Captures complaints so tests can compare the exact lines.
    env_.complain = [this](std::string_view line) { complaints_.emplace_back(line); };
    env_.console = console_;
    env_.console_is_terminal = false;
    env_.color = false;
    env_.now = Clock::now();
    // The default directory sits two levels below the temp root, so the test can check that
    // missing parents are created.
    env_.default_dir = [this]() -> std::expected<fs::path, std::string> { return root_ / "default" / "logs"; };
    config_.filter = std::string(kDefaultLogFilter);
    config_.file_prefix = "tolv-service";
  }
  void TearDown() override {
    // The logger is installed process-wide. Removing it here stops later tests from writing
    // through this test's console or writer.
    uninstall_logger();
    std::fclose(console_);
  }

  util::TempDir temp_{"tolv-init"};
  fs::path root_ = temp_.path();
  std::FILE* console_ = nullptr;
  LogEnvironment env_;
  LogConfig config_;
  std::vector<std::string> complaints_;
};

TEST_F(InitLogging, WritesEventsToTheStableFileAndNotToAPipedConsole) {
  config_.log_dir = root_ / "logs";
  fs::path current;
  {
    LoggingHandles handles = init_logging(config_, env_);
    ASSERT_TRUE(handles.writer.has_value());
    ASSERT_TRUE(handles.current_log_file.has_value());
    current = *handles.current_log_file;
    // The current file has a stable name: the prefix plus ".log".
    EXPECT_EQ(current, root_ / "logs" / "tolv-service.log");
    TOLV_INFO("tolv_service", "client build info", {{"version", "0.1.0"}});
    TOLV_DEBUG("tolv_service", "filtered out");
  }  // dropping the handles flushes the writer
  const std::string text = read_all(current);
  EXPECT_NE(text.find(" INFO tolv_service: client build info version=0.1.0\n"), std::string::npos) << text;
  // The default filter admits info but not debug for tolv_service.
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  EXPECT_TRUE(complaints_.empty());
  // A console that is not a terminal gets no console layer when a file is in use.
  EXPECT_EQ(read_stream(console_), "");

  // After the handles are gone, events reach only the console layer (none here).
  TOLV_INFO("tolv_service", "after drop");
  EXPECT_EQ(read_all(current).find("after drop"), std::string::npos);
}

TEST_F(InitLogging, TerminalGetsTheConsoleLayerToo) {
  config_.log_dir = root_ / "logs";
  env_.console_is_terminal = true;
  env_.color = true;
  LoggingHandles handles = init_logging(config_, env_);
  TOLV_WARN("tolv_service", "both places");
  const std::string console = read_stream(console_);
  EXPECT_NE(console.find("both places"), std::string::npos);
  // Colour is on in the environment, so escape bytes reach the console.
  EXPECT_NE(console.find('\x1b'), std::string::npos);
}

TEST_F(InitLogging, UsesTheDefaultDirectoryWithoutLogDir) {
  LoggingHandles handles = init_logging(config_, env_);
  ASSERT_TRUE(handles.current_log_file.has_value());
  EXPECT_EQ(*handles.current_log_file, root_ / "default" / "logs" / "tolv-service.log");
  // The folders it made, like the files, are the user's alone.
  for (const auto& folder : {root_ / "default", root_ / "default" / "logs"}) {
    // owner_all grants read, write and execute to the owner and nothing to anyone else.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
  // The log file is read and write for the owner only, matching mode 0600.
  EXPECT_EQ(fs::status(*handles.current_log_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(InitLogging, FallsBackToConsoleOnlyWithItsMessage) {
  std::ofstream(root_ / "plain-file") << "x";
  struct Case {
    std::string name;
    std::function<void(LogConfig&, LogEnvironment&)> arrange;
    std::string message;
  };
  const std::string file = (root_ / "plain-file").string();
  // The first two cases fail while creating the directory, and the message carries the OS error
  // text and number. The third never gets that far, because no default directory resolves.
  const Case cases[] = {
      {"log dir is a file",
       [&](LogConfig& c, LogEnvironment&) { c.log_dir = root_ / "plain-file"; },
       "[tolv-service] log dir unusable (" + file + "): File exists (os error 17); continuing with stdout only"},
      {"log dir below a file",
       [&](LogConfig& c, LogEnvironment&) { c.log_dir = root_ / "plain-file" / "logs"; },
       "[tolv-service] log dir unusable (" + file + "/logs): Not a directory (os error 20); continuing with stdout only"},
      {"no default directory",
       [&](LogConfig& c, LogEnvironment& e) {
         c.log_dir.reset();
         e.default_dir = []() -> std::expected<fs::path, std::string> {
           return std::unexpected(std::string("no platform-appropriate user directory"));
         };
       },
       "[tolv-service] cannot resolve log dir: no platform-appropriate user directory; continuing with stdout only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    complaints_.clear();
    // Copies keep one case's changes out of the next case.
    LogConfig config = config_;
    LogEnvironment env = env_;
    c.arrange(config, env);
    std::FILE* console = std::tmpfile();
    env.console = console;
    LoggingHandles handles = init_logging(config, env);
    EXPECT_FALSE(handles.writer.has_value());
    EXPECT_FALSE(handles.current_log_file.has_value());
    EXPECT_EQ(complaints_, std::vector<std::string>{c.message});
    // Console-only logging writes to standard output even when it is not a terminal.
    TOLV_INFO("tolv_service", "still logged");
    EXPECT_NE(read_stream(console).find("INFO tolv_service: still logged"), std::string::npos);
    // Uninstalled here because each case installs its own logger with its own console file.
    uninstall_logger();
    std::fclose(console);
  }
}

TEST_F(InitLogging, InvalidFilterFallsBackToInfoForEveryTarget) {
  // "loud" is not a level, so set-up complains and uses "info" for every target.
  config_.filter = "tolv_service=loud";
  config_.log_dir = root_ / "logs";
  fs::path current;
  {
    LoggingHandles handles = init_logging(config_, env_);
    ASSERT_EQ(complaints_.size(), 1u);
    EXPECT_TRUE(complaints_[0].starts_with("[tolv-service] invalid log filter 'tolv_service=loud': "))
        << complaints_[0];
    EXPECT_TRUE(complaints_[0].ends_with("; falling back to 'info'")) << complaints_[0];
    current = *handles.current_log_file;
    TOLV_INFO("hyper", "other target at info");
    // Under the "info" fallback, debug is off for tolv_service too.
    TOLV_DEBUG("tolv_service", "debug is off");
  }
  const std::string text = read_all(current);
  EXPECT_NE(text.find("other target at info"), std::string::npos);
  EXPECT_EQ(text.find("debug is off"), std::string::npos);
}

TEST_F(InitLogging, PrunesExpiredFilesAndReportsFailures) {
  config_.log_dir = root_ / "logs";
  // A directory named like an expired log file, with an entry inside, is expected to fail pruning
  // and produce the one complaint. The plain expired file next to it is deleted.
  fs::create_directories(root_ / "logs" / "tolv-service-core-2000-01-01T00-00-00Z.log" / "x");
  std::ofstream(root_ / "logs" / "tolv-service-core-2000-01-02T00-00-00Z.log") << "old";
  LoggingHandles handles = init_logging(config_, env_);
  EXPECT_TRUE(handles.current_log_file.has_value());
  ASSERT_EQ(complaints_.size(), 1u);
  EXPECT_TRUE(complaints_[0].starts_with("[tolv-service] failed to prune expired log file ")) << complaints_[0];
  EXPECT_FALSE(fs::exists(root_ / "logs" / "tolv-service-core-2000-01-02T00-00-00Z.log"));
}

// Covers the unset, empty and non-empty states of NO_COLOR, and unsets it at the end so other
// tests see it absent.
TEST(ConsoleColours, NoColorMustBeNonEmpty) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(console_colors_enabled());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(console_colors_enabled());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(console_colors_enabled());
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace tolv::logging
