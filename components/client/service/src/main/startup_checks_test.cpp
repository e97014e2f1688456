// The checks between logging set-up and the shared objects, with texts of our own
// for the built-in quality profiles.

#include "main/startup_checks.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace tolv::main {
namespace {

// One call of the failure reporter, recorded so stage and message can be compared.
struct Report {
  FailureStage stage;
  std::string message;
  friend bool operator==(const Report&, const Report&) = default;
};

struct StartupCase {
  std::string name;
  ServiceCommand command;
  connection_quality::EmbeddedProfileTexts texts;
  std::string failure;  // empty: start-up goes on
};

CliConfig valid_cli() {
  CliConfig c;
  c.api_url = "https://api.example.com";
  c.api_token = "ZW1haWw6cGFzcw==";
  return c;
}

// Flushes and rewinds the temporary file, then reads it whole, so what went to the fatal stream
// can be compared.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[256];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
  return text;
}

TEST(CheckAndAnnounce, BrokenProfileEndsCoreStartUpBeforeTheBuildIsAnnounced) {
  const auto& builtin = connection_quality::embedded_profile_texts();
  // The first half of the built-in cs2 profile text, cut off so that it fails validation.
  const std::string broken_cs2(builtin.cs2_competitive_v2.substr(0, builtin.cs2_competitive_v2.size() / 2));
  CoreConfig bad_option;
  bad_option.tuning.forwarding_decision_budget_ms = 0;
  // core_both_broken shows cs2 is checked before dota2. options_are_checked_first pairs a zero
  // budget with a broken profile and expects only the option message. cli_skips_profiles passes
  // broken texts and still succeeds.
  const std::vector<StartupCase> cases{
      {"core_builtin", CoreConfig{}, builtin, ""},
      {"core_broken_cs2", CoreConfig{}, {broken_cs2, builtin.dota2_ranked_v1},
       "embedded cqs profile cs2_competitive_v2 failed validation"},
      {"core_broken_dota2", CoreConfig{}, {builtin.cs2_competitive_v2, "{}"},
       "embedded cqs profile dota2_ranked_v1 failed validation"},
      {"core_both_broken", CoreConfig{}, {"{}", "{}"}, "embedded cqs profile cs2_competitive_v2 failed validation"},
      {"cli_skips_profiles", valid_cli(), {broken_cs2, "{}"}, ""},
      {"options_are_checked_first", bad_option, {broken_cs2, builtin.dota2_ranked_v1},
       "--forwarding-decision-budget-ms must be greater than zero"},
  };
  // Each case gets a fresh reporter, fatal file and log capture, so nothing carries over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Report> reports;
    const FailureReporter failures(
        [&](FailureStage stage, std::string_view message) { reports.push_back({stage, std::string(message)}); });
    // The fatal stream is a temporary file, so the [FATAL] line can be read back.
    std::FILE* fatal = std::tmpfile();
    ASSERT_NE(fatal, nullptr);
    logging::CaptureSink capture;

    // An instance id of 255 must be logged as 00000000000000FF.
    const auto result = check_and_announce(c.command, 255, failures, {c.texts, fatal});
    const auto announced = capture.find("client build info");
    if (c.failure.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(read_all(fatal), "");
      EXPECT_TRUE(reports.empty());
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_EQ(announced[0].field("client_instance_id"), "00000000000000FF");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.failure);
      // The diagnostic form of an error made from a message is that message in double quotes.
      EXPECT_EQ(result.error().debug_string(), "\"" + c.failure + "\"");
      EXPECT_EQ(read_all(fatal), "[FATAL] " + c.failure + "\n");
      // Exactly one report, at the start-up stage, carrying the same message as the error.
      EXPECT_EQ(reports, (std::vector<Report>{{FailureStage::kStartup, c.failure}}));
      EXPECT_TRUE(announced.empty());
      // The process reports one failure at most, whoever fails next.
      (void)check_and_announce(c.command, 255, failures, {c.texts, fatal});
      EXPECT_EQ(reports.size(), 1u);
    }
    std::fclose(fatal);
  }
}

}  // namespace
}  // namespace tolv::main
