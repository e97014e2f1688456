/*
 * Tests for the command-line parser, run through the span form of parse_command_line so that help
 * and errors come back as values and do not end the process. The helpers put a program path and a
 * subcommand word in front of the options, then unwrap the matching alternative of Cli::command.
 * Tests compare whole configs, single fields and the text of refusals.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

namespace tolv::main {
namespace {

// The path stands in for args[0]; its file name, tolv-service, is the name the usage lines show.
std::expected<Cli, CommandLineExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/tolv/bin/tolv-service");
  return parse_command_line(std::span<const std::string>(words));
}

CoreConfig core(std::vector<std::string> words) {
  words.insert(words.begin(), "core");
  auto parsed = parse(std::move(words));
  // On a refusal, the parser's standard-error text goes into the failure message, so a failing
  // case shows why it was refused.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().err);
  // A failed parse or the other subcommand gives a default config. The failure is already recorded
  // above, so this return only lets the test go on.
  if (!parsed || !std::holds_alternative<CoreConfig>(parsed->command)) return {};
  return std::get<CoreConfig>(parsed->command);
}

CliConfig cli(std::vector<std::string> words) {
  words.insert(words.begin(), "cli");
  auto parsed = parse(std::move(words));
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().err);
  if (!parsed || !std::holds_alternative<CliConfig>(parsed->command)) return {};
  return std::get<CliConfig>(parsed->command);
}

TEST(CommandLine, CoreAloneHasEveryDefault) {
  const CoreConfig c = core({});
  // Comparing with a value-initialized CoreConfig ties the parser's defaults to the struct's
  // member initializers.
  EXPECT_EQ(c, CoreConfig{});
  EXPECT_EQ(grpc::format_local_control_endpoint(c.control_endpoint), "tcp://127.0.0.1:50051");
  EXPECT_EQ(c.target_exe, "cs2.exe");
  EXPECT_EQ(c.profile_id, 0);
  // The values follow TuningOptions member order, ending with the per-probe timeout, the sample
  // count and the probe rate.
  EXPECT_EQ(c.tuning, (TuningOptions{5000, 3000, 172800000, 2000, 200, 256, 128}));
  EXPECT_FALSE(c.client_id || c.ui_exe_path || c.log_dir || c.log_filter || c.local_api_token);
}

TEST(CommandLine, CliAloneHasEveryDefault) {
  const CliConfig c = cli({});
  EXPECT_EQ(c, CliConfig{});
  EXPECT_EQ(c.target_exe, "corvan-gns-client.exe");
  EXPECT_FALSE(c.api_url || c.api_token || c.ui_port || c.mock_port);
}

TEST(CommandLine, AliasesAndShortFormsFillTheSameField) {
  // --grpc-listen is another spelling of --control-endpoint, so the two whole configs compare
  // equal.
  EXPECT_EQ(core({"--grpc-listen", "tcp://[::1]:7000"}), core({"--control-endpoint", "tcp://[::1]:7000"}));
  EXPECT_EQ(core({"--target-process", "game.exe"}).target_exe, "game.exe");
  EXPECT_EQ(cli({"--target-process", "game.exe"}).target_exe, "game.exe");
  EXPECT_EQ(cli({"-u", "http://h", "-t", "tok"}), cli({"--api-url", "http://h", "--api-token", "tok"}));
  // The attached --option=value form fills the field the same way as the two-word form.
  EXPECT_EQ(cli({"--api-url=http://h"}).api_url, "http://h");
}

TEST(CommandLine, EveryCoreOptionReachesItsField) {
  const CoreConfig c = core({"--startup-launch", "--control-endpoint", "npipe://ctl", "--ui-exe-path", "/a/ui",
                             "--tray-icon-path", "/a/icon.ico", "--notification-product-name", " Tolv-Dev ",
                             "--notification-app-id", "app.id", "--local", "--local-proxy-listen", "0.0.0.0:1",
                             "--local-proxy-destination", "[::1]:2", "--local-api-url", "http://api",
                             "--local-api-token", "tok", "--target-exe", " game.exe ", "--client-id", "0xff",
                             "--profile-id", "1", "--sdr", "--record-flow-stats", "--startup-sdr-route-report",
                             "--disable-api-websocket", "--forwarding-decision-budget-ms", "1",
                             "--route-provider-vexor-request-timeout-ms", "2",
                             "--direct-vs-overlay-idle-reevaluation-ms", "3",
                             "--direct-vs-overlay-measurement-duration-ms", "4",
                             "--direct-vs-overlay-target-sample-count", "4294967295",
                             "--direct-vs-overlay-max-probe-rate-pps", "6",
                             "--direct-vs-overlay-per-probe-timeout-ms", "7", "--log-dir", "/var/log/x",
                             "--log-filter", "trace"});
  EXPECT_TRUE(c.startup_launch && c.local && c.sdr && c.record_flow_stats && c.startup_sdr_route_report &&
              c.disable_api_websocket);
  ASSERT_NE(c.control_endpoint.named_pipe(), nullptr);
  EXPECT_EQ(c.ui_exe_path, std::filesystem::path("/a/ui"));
  EXPECT_EQ(c.tray_icon_path, std::filesystem::path("/a/icon.ico"));
  EXPECT_EQ(c.notification_product_name, " Tolv-Dev ");  // stored as typed
  EXPECT_EQ(c.notification_app_id, "app.id");
  EXPECT_EQ(c.local_proxy_listen, util::SocketAddress::v4({0, 0, 0, 0}, 1));
  ASSERT_TRUE(c.local_proxy_destination.has_value());
  // [::1] is IPv6 loopback, not a v4-mapped address.
  EXPECT_TRUE(c.local_proxy_destination->is_loopback_excluding_v4_mapped());
  EXPECT_EQ(c.local_api_url, "http://api");
  EXPECT_EQ(c.local_api_token, "tok");
  // Text values keep the white space around them, unlike --client-id, whose converter trims it.
  EXPECT_EQ(c.target_exe, " game.exe ");
  EXPECT_EQ(c.client_id, 255u);
  EXPECT_EQ(c.profile_id, 1);
  // The per-probe timeout 7 is the fifth member and the probe rate 6 is the last, though the
  // command line gives them in the other order. 4294967295 is the largest std::uint32_t.
  EXPECT_EQ(c.tuning, (TuningOptions{1, 2, 3, 4, 7, 4294967295u, 6}));
  EXPECT_EQ(c.log_dir, std::filesystem::path("/var/log/x"));
  EXPECT_EQ(c.log_filter, "trace");
}

TEST(CommandLine, EveryCliOptionReachesItsField) {
  // Profile id 255, ui port 0 and mock port 65535 are the ends of the std::uint8_t and
  // std::uint16_t ranges.
  const CliConfig c = cli({"--disable-api-websocket", "--client-id", "12", "--profile-id", "255", "--sdr",
                           "--startup-sdr-route-report", "--ui-port", "0", "--mock-port", "65535", "--log-dir",
                           "d", "--log-filter=", "--direct-vs-overlay-target-sample-count", "0"});
  EXPECT_TRUE(c.disable_api_websocket && c.sdr && c.startup_sdr_route_report);
  EXPECT_EQ(c.client_id, 12u);
  EXPECT_EQ(c.profile_id, 255);
  EXPECT_EQ(c.ui_port, 0);
  EXPECT_EQ(c.mock_port, 65535);
  EXPECT_EQ(c.log_dir, std::filesystem::path("d"));
  // An empty attached value gives an empty string, not an absent filter.
  EXPECT_EQ(c.log_filter, "");
  EXPECT_EQ(c.tuning.direct_vs_overlay_target_sample_count, 0u);  // left to validation
}

TEST(CommandLine, TextMustBeUtf8ButPathsNeedNotBe) {
  // Path options keep the bytes as given, even an invalid UTF-8 byte.
  EXPECT_EQ(core({"--log-dir", "/tmp/\xff"}).log_dir, std::filesystem::path("/tmp/\xff"));
  auto refused = parse({"cli", "--api-token", "\xff"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().err.find("invalid UTF-8 was detected"), std::string::npos) << refused.error().err;
}

TEST(CommandLine, ProgramNameComesFromTheFirstArgument) {
  auto refused = parse({"core", "--bogus"});
  ASSERT_FALSE(refused.has_value());
  // The usage line names the file part of args[0].
  EXPECT_NE(refused.error().err.find("Usage: tolv-service core [OPTIONS]"), std::string::npos) << refused.error().err;
  // With ./renamed as args[0], the usage line shows renamed.
  std::vector<std::string> words{"./renamed", "core", "--bogus"};
  auto renamed = parse_command_line(std::span<const std::string>(words));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_NE(renamed.error().err.find("Usage: renamed core [OPTIONS]"), std::string::npos) << renamed.error().err;
}

}  // namespace
}  // namespace tolv::main
