/*
 * Table-driven tests for the whole-configuration checks. Each case builds a config, runs one
 * validator and compares the single message it returns, or expects success when the case's message
 * is empty. Cases that change two fields at once pin which rule is checked first, since only the
 * earlier rule's message may appear. The file also checks how `--api-url` text is trimmed and
 * stripped of trailing slashes, and which typed target names `effective_target_exe` replaces.
 */
#include "main/validation.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace tolv::main {
namespace {

// Dereferences the parse result without checking it, so every text passed here must be a valid
// endpoint.
grpc::LocalControlEndpoint endpoint(std::string_view text) { return *grpc::parse_local_control_endpoint(text); }

// A `core` configuration that passes every `--local` rule.
CoreConfig local_core() {
  CoreConfig c;
  c.local = true;
  c.local_proxy_listen = *util::parse_socket_address("0.0.0.0:27015");
  c.local_proxy_destination = *util::parse_socket_address("10.0.0.5:27015");
  c.profile_id = 1;
  c.local_api_url = "http://api:8080";
  c.local_api_token = "fake-token";
  return c;
}

// Baseline that passes `validate_cli_config`. Each CLI case starts from it and changes one or two
// fields, so a case's message is the first rule its change breaks.
CliConfig valid_cli() {
  CliConfig c;
  c.api_url = "https://api.example.com";
  c.api_token = "ZW1haWw6cGFzcw==";
  return c;
}

struct CoreCase {
  std::string name;
  // Builds a fresh config on each run, so no two cases share state.
  std::function<CoreConfig()> make;
  std::string message;  // empty: passes
};

class CoreValidation : public ::testing::TestWithParam<CoreCase> {};

// An empty expected message means the check must succeed, and the error is printed if it did not.
// ASSERT_FALSE stops the case before `error()` could be read from a successful result.
TEST_P(CoreValidation, FirstFailingRuleDecides) {
  const auto& c = GetParam();
  const CheckResult r = validate_core_config(c.make());
  if (c.message.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
}

constexpr std::string_view kLoopback = "TCP local control endpoints must use loopback (127.0.0.1 or ::1)";

// Several cases pin the rule order. "local_profile_zero" also removes the API URL yet gets the
// profile message, so the profile rule runs before the URL rule. "report_with_sdr_zero_tuning"
// shows tuning is validated before the SDR-feature rule, and "local_token_without_local" shows
// local options are refused without `--local`. The last argument names each generated test after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreValidation,
    ::testing::Values(
        CoreCase{"defaults", [] { return CoreConfig{}; }, ""},
        CoreCase{"unspecified_address", [] { CoreConfig c; c.control_endpoint = endpoint("tcp://0.0.0.0:50051"); return c; },
                 std::string(kLoopback)},
        CoreCase{"any_127_address", [] { CoreConfig c; c.control_endpoint = endpoint("tcp://127.9.9.9:1"); return c; }, ""},
        CoreCase{"ipv6_loopback", [] { CoreConfig c; c.control_endpoint = endpoint("tcp://[::1]:1"); return c; }, ""},
        CoreCase{"ipv4_mapped_loopback",
                 [] { CoreConfig c; c.control_endpoint = endpoint("tcp://[::ffff:127.0.0.1]:1"); return c; },
                 std::string(kLoopback)},
        CoreCase{"named_pipe", [] { CoreConfig c; c.control_endpoint = endpoint("npipe://ctl"); return c; }, ""},
        CoreCase{"unix_socket", [] { CoreConfig c; c.control_endpoint = endpoint("unix:///tmp/c.sock"); return c; }, ""},
        CoreCase{"local_allows_any_tcp",
                 [] { auto c = local_core(); c.control_endpoint = endpoint("tcp://0.0.0.0:50051"); return c; }, ""},
        CoreCase{"local_without_proxy",
                 [] { auto c = local_core(); c.local_proxy_destination.reset(); return c; },
                 "--local requires --local-proxy-listen and --local-proxy-destination"},
        CoreCase{"local_profile_zero",
                 [] { auto c = local_core(); c.profile_id = 0; c.local_api_url.reset(); return c; },
                 "--local requires --profile-id 1 (fake game)"},
        CoreCase{"local_without_api_url", [] { auto c = local_core(); c.local_api_url.reset(); return c; },
                 "--local requires --local-api-url"},
        CoreCase{"local_api_url_not_a_url", [] { auto c = local_core(); c.local_api_url = "api:8080/x y"; return c; },
                 "--local-api-url must be an http URL with a host"},
        CoreCase{"local_api_url_relative", [] { auto c = local_core(); c.local_api_url = "/v1"; return c; },
                 "invalid --local-api-url: relative URL without a base"},
        CoreCase{"local_api_url_bad_port", [] { auto c = local_core(); c.local_api_url = "http://api:70000"; return c; },
                 "invalid --local-api-url: invalid port number"},
        CoreCase{"local_api_url_https", [] { auto c = local_core(); c.local_api_url = "https://api:8443"; return c; },
                 "--local-api-url must be an http URL with a host"},
        CoreCase{"local_api_token_blank", [] { auto c = local_core(); c.local_api_token = " \t "; return c; },
                 "--local requires --local-api-token"},
        CoreCase{"local_api_token_absent", [] { auto c = local_core(); c.local_api_token.reset(); return c; },
                 "--local requires --local-api-token"},
        CoreCase{"local_token_without_local",
                 [] { CoreConfig c; c.local_api_token = "t"; return c; },
                 "local proxy and API options require --local"},
        CoreCase{"target_exe_blank", [] { CoreConfig c; c.target_exe = "  "; return c; }, "--target-exe must be set"},
        CoreCase{"report_without_sdr", [] { CoreConfig c; c.startup_sdr_route_report = true; return c; },
                 "--startup-sdr-route-report requires SDR mode (--sdr)"},
        CoreCase{"report_with_sdr_zero_tuning",
                 [] {
                   CoreConfig c;
                   // Both flags are set so the SDR-mode rule passes and the zero rate becomes the
                   // first failure.
                   c.sdr = c.startup_sdr_route_report = true;
                   c.tuning.direct_vs_overlay_max_probe_rate_pps = 0;
                   return c;
                 },
                 "--direct-vs-overlay-max-probe-rate-pps must be greater than zero"},
        CoreCase{"report_with_sdr",
                 [] { CoreConfig c; c.sdr = c.startup_sdr_route_report = true; return c; },
                 "--startup-sdr-route-report requires building tolv-service with --features steamworks-sdr"}),
    [](const auto& info) { return info.param.name; });

// Each case starts from default TuningOptions, which pass. A case that zeroes two fields expects
// the first field's message, which fixes, for example, the budget before the vexor timeout and the
// sample count before the rate. The per-probe timeout must be exactly 200: both 199 and 201 fail,
// and 199 with a zero sample count still reports the timeout. A budget of UINT64_MAX passes, so
// the budget has no upper bound.
TEST(TuningValidation, FieldOrderAndCanonicalTimeout) {
  struct Case {
    std::function<void(TuningOptions&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](TuningOptions&) {}, ""},
      {[](TuningOptions& t) { t.forwarding_decision_budget_ms = 0; t.route_provider_vexor_request_timeout_ms = 0; },
       "--forwarding-decision-budget-ms must be greater than zero"},
      {[](TuningOptions& t) { t.route_provider_vexor_request_timeout_ms = 0; t.direct_vs_overlay_target_sample_count = 0; },
       "--route-provider-vexor-request-timeout-ms must be greater than zero"},
      {[](TuningOptions& t) { t.direct_vs_overlay_idle_reevaluation_ms = 0; },
       "--direct-vs-overlay-idle-reevaluation-ms must be greater than zero"},
      {[](TuningOptions& t) { t.direct_vs_overlay_measurement_duration_ms = 0; },
       "--direct-vs-overlay-measurement-duration-ms must be greater than zero"},
      {[](TuningOptions& t) { t.direct_vs_overlay_per_probe_timeout_ms = 0; },
       "--direct-vs-overlay-per-probe-timeout-ms must be greater than zero"},
      {[](TuningOptions& t) { t.direct_vs_overlay_per_probe_timeout_ms = 199; t.direct_vs_overlay_target_sample_count = 0; },
       "--direct-vs-overlay-per-probe-timeout-ms must equal the canonical 200 ms loss timeout"},
      {[](TuningOptions& t) { t.direct_vs_overlay_per_probe_timeout_ms = 201; },
       "--direct-vs-overlay-per-probe-timeout-ms must equal the canonical 200 ms loss timeout"},
      {[](TuningOptions& t) { t.direct_vs_overlay_target_sample_count = 0; t.direct_vs_overlay_max_probe_rate_pps = 0; },
       "--direct-vs-overlay-target-sample-count must be greater than zero"},
      {[](TuningOptions& t) { t.direct_vs_overlay_max_probe_rate_pps = 0; },
       "--direct-vs-overlay-max-probe-rate-pps must be greater than zero"},
      {[](TuningOptions& t) { t.forwarding_decision_budget_ms = UINT64_MAX; }, ""},
  };
  // A fresh TuningOptions per case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    TuningOptions t;
    c.change(t);
    const CheckResult r = validate_tuning_options(t);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // The expected message is streamed so a case that unexpectedly passes can be identified.
      // ASSERT_FALSE ends the whole test at that case.
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

// Every case starts from valid_cli(). "both_ports_no_url" gets the `--ui-port` message although
// three rules fail, so the removed-port rules are checked before `--api-url`. A token of a
// non-breaking space plus a space counts as unset. An empty target passes here, although a blank
// `--target-exe` fails the core check.
TEST(CliValidation, FirstFailingRuleDecides) {
  struct Case {
    std::string name;
    std::function<void(CliConfig&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](CliConfig&) {}, ""},
      {"both_ports_no_url", [](CliConfig& c) { c.ui_port = 1; c.mock_port = 2; c.api_url.reset(); },
       "--ui-port was removed in QVM-128. The cli subcommand is headless; use the `core` subcommand for the TOLV "
       "shell surface."},
      {"mock_port", [](CliConfig& c) { c.mock_port = 0; },
       "--mock-port was removed in QVM-128 along with the mock interceptor mode."},
      {"no_url", [](CliConfig& c) { c.api_url.reset(); }, "--api-url must be set"},
      {"blank_url", [](CliConfig& c) { c.api_url = "   "; }, "--api-url must not be empty"},
      {"ftp_url", [](CliConfig& c) { c.api_url = "ftp://files.example.com"; }, "--api-url must use http or https"},
      {"relative_url", [](CliConfig& c) { c.api_url = "api.example.com"; }, "invalid --api-url: relative URL without a base"},
      {"no_token", [](CliConfig& c) { c.api_token.reset(); }, "--api-token must be set"},
      {"blank_token", [](CliConfig& c) { c.api_token = "\u00a0 "; }, "--api-token must be set"},
      {"empty_target_passes", [](CliConfig& c) { c.target_exe = ""; }, ""},
      {"report_without_sdr", [](CliConfig& c) { c.startup_sdr_route_report = true; },
       "--startup-sdr-route-report requires SDR mode (--sdr)"},
      {"zero_sample_count", [](CliConfig& c) { c.tuning.direct_vs_overlay_target_sample_count = 0; },
       "--direct-vs-overlay-target-sample-count must be greater than zero"},
      {"report_with_sdr", [](CliConfig& c) { c.sdr = c.startup_sdr_route_report = true; },
       "--startup-sdr-route-report requires building tolv-service with --features steamworks-sdr"},
  };
  for (const auto& c : cases) {
    // The cases run in one test, so the trace adds the case name to any failure in this iteration.
    SCOPED_TRACE(c.name);
    CliConfig config = valid_cli();
    c.change(config);
    const CheckResult r = validate_cli_config(config);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(NormalizeApiUrl, KeepsTheTypedTextWithoutTrailingSlashes) {
  EXPECT_EQ(normalize_api_url("  https://api.example.com/v1//  "), "https://api.example.com/v1");
  EXPECT_EQ(normalize_api_url("HTTPS://Api.Example.com:8443/Path?q=1"), "HTTPS://Api.Example.com:8443/Path?q=1");
  EXPECT_EQ(normalize_api_url("http://h/"), "http://h");

  CliConfig none;
  EXPECT_FALSE(cli_api_url(none).has_value());
  CliConfig given;
  given.api_url = "http://h///";
  ASSERT_TRUE(cli_api_url(given).has_value());
  EXPECT_EQ(*cli_api_url(given), "http://h");
}

// Only the exact, case-sensitive default name maps to "cs2.exe". A changed case, a trailing space,
// another name or empty text comes back unchanged.
TEST(EffectiveTargetExe, OnlyTheExactDefaultIsReplaced) {
  struct Case {
    std::string typed;
    std::string effective;
  };
  const Case cases[] = {{"corvan-gns-client.exe", "cs2.exe"},
                        {"Corvan-GNS-Client.exe", "Corvan-GNS-Client.exe"},
                        {"corvan-gns-client.exe ", "corvan-gns-client.exe "},
                        {"game.exe", "game.exe"},
                        {"", ""}};
  for (const auto& c : cases) {
    CliConfig config;
    config.target_exe = c.typed;
    EXPECT_EQ(effective_target_exe(config), c.effective) << c.typed;
  }
}

}  // namespace
}  // namespace tolv::main
