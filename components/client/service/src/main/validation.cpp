/*
 * Checks the parsed options of the two subcommands and returns the first failed rule as the
 * message that ends start-up; it also normalizes the cli API URL. Each validator runs its rules in
 * a fixed order, so the order decides which message a command with several faults gets. The tuning
 * check is shared by both modes.
 */
#include "main/validation.hpp"

#include <fmt/format.h>

#include "util/url_check.hpp"
#include "util/text_trim.hpp"

namespace tolv::main {
namespace {

CheckResult fail(std::string message) { return std::unexpected(std::move(message)); }

bool blank(const std::optional<std::string>& value) {
  // An absent value and a value of white space only both count as unset.
  return !value || util::trim_white_space(*value).empty();
}

CheckResult check_local_options(const CoreConfig& c) {
  // With --local, these are required in this order: both proxy endpoints, profile id 1, an API URL
  // that is http with a host, and a non-blank token.
  if (!c.local_proxy_listen || !c.local_proxy_destination) {
    return fail("--local requires --local-proxy-listen and --local-proxy-destination");
  }
  if (c.profile_id != 1) return fail(fmt::format("--local requires --profile-id {} (fake game)", 1));
  if (!c.local_api_url) return fail("--local requires --local-api-url");
  auto url = util::check_url(*c.local_api_url);
  if (!url) return fail(fmt::format("invalid --local-api-url: {}", url.error()));
  if (url->scheme != "http" || !url->has_host) return fail("--local-api-url must be an http URL with a host");
  if (blank(c.local_api_token)) return fail("--local requires --local-api-token");
  return {};
}

}  // namespace

// Each listed duration must be non-zero. Then the per-probe timeout must equal
// kCanonicalLossTimeoutMs exactly. Then the sample count and the probe rate must be non-zero.
CheckResult validate_tuning_options(TuningOptions t) {
  auto positive = [](std::uint64_t v, std::string_view option) -> CheckResult {
    if (v == 0) return fail(fmt::format("{} must be greater than zero", option));
    return {};
  };
  for (auto [value, option] : {std::pair{t.forwarding_decision_budget_ms, "--forwarding-decision-budget-ms"},
                               {t.route_provider_vexor_request_timeout_ms, "--route-provider-vexor-request-timeout-ms"},
                               {t.direct_vs_overlay_idle_reevaluation_ms, "--direct-vs-overlay-idle-reevaluation-ms"},
                               {t.direct_vs_overlay_measurement_duration_ms, "--direct-vs-overlay-measurement-duration-ms"},
                               {t.direct_vs_overlay_per_probe_timeout_ms, "--direct-vs-overlay-per-probe-timeout-ms"}}) {
    if (auto r = positive(value, option); !r) return r;
  }
  if (t.direct_vs_overlay_per_probe_timeout_ms != kCanonicalLossTimeoutMs) {
    return fail(fmt::format("--direct-vs-overlay-per-probe-timeout-ms must equal the canonical {} ms loss timeout",
                            kCanonicalLossTimeoutMs));
  }
  if (auto r = positive(t.direct_vs_overlay_target_sample_count, "--direct-vs-overlay-target-sample-count"); !r) {
    return r;
  }
  return positive(t.direct_vs_overlay_max_probe_rate_pps, "--direct-vs-overlay-max-probe-rate-pps");
}

CheckResult validate_core_config(const CoreConfig& c) {
  // A TCP control endpoint must be loopback unless --local is set; an IPv4-mapped IPv6 loopback
  // address is refused.
  if (const auto* tcp = c.control_endpoint.tcp();
      tcp != nullptr && !c.local && !tcp->address.is_loopback_excluding_v4_mapped()) {
    return fail("TCP local control endpoints must use loopback (127.0.0.1 or ::1)");
  }
  if (c.local) {
    if (auto r = check_local_options(c); !r) return r;
  } else if (c.local_proxy_listen || c.local_proxy_destination || c.local_api_url || c.local_api_token) {
    return fail("local proxy and API options require --local");
  }
  if (util::trim_white_space(c.target_exe).empty()) return fail("--target-exe must be set");
  if (c.startup_sdr_route_report && !c.sdr) return fail("--startup-sdr-route-report requires SDR mode (--sdr)");
  if (auto r = validate_tuning_options(c.tuning); !r) return r;
  // Every run that asks for the route report fails. Without --sdr the earlier check catches it;
  // with --sdr this one does, after the tuning rules.
  if (c.startup_sdr_route_report) {
    return fail("--startup-sdr-route-report requires building tolv-service with --features steamworks-sdr");
  }
  return {};
}

CheckResult validate_cli_config(const CliConfig& c) {
  if (c.ui_port) {
    return fail(
        "--ui-port was removed in QVM-128. The cli subcommand is headless; use the `core` subcommand "
        "for the TOLV shell surface.");
  }
  if (c.mock_port) return fail("--mock-port was removed in QVM-128 along with the mock interceptor mode.");
  if (!c.api_url) return fail("--api-url must be set");
  // The normalized URL is dropped here; only its error is used.
  if (auto url = normalize_api_url(*c.api_url); !url) return fail(std::move(url.error()));
  if (blank(c.api_token)) return fail("--api-token must be set");
  if (c.startup_sdr_route_report && !c.sdr) return fail("--startup-sdr-route-report requires SDR mode (--sdr)");
  if (auto r = validate_tuning_options(c.tuning); !r) return r;
  if (c.startup_sdr_route_report) {
    return fail("--startup-sdr-route-report requires building tolv-service with --features steamworks-sdr");
  }
  return {};
}

std::expected<std::string, std::string> normalize_api_url(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  // Trimming first means a value of spaces only fails as empty rather than as unparseable.
  if (trimmed.empty()) return std::unexpected(std::string("--api-url must not be empty"));
  auto url = util::check_url(trimmed);
  if (!url) return std::unexpected(fmt::format("invalid --api-url: {}", url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(std::string("--api-url must use http or https"));
  }
  if (!url->has_host) return std::unexpected(std::string("--api-url must include a host"));
  std::string_view out = trimmed;
  while (out.ends_with('/')) out.remove_suffix(1);
  return std::string(out);
}

std::optional<std::expected<std::string, std::string>> cli_api_url(const CliConfig& config) {
  // nullopt means no --api-url was given, which differs from one given but invalid.
  if (!config.api_url) return std::nullopt;
  return normalize_api_url(*config.api_url);
}

std::string effective_target_exe(const CliConfig& config) {
  // A target equal to kCliDefaultTargetExe is returned as cs2.exe; anything else is returned as
  // given.
  if (config.target_exe == kCliDefaultTargetExe) return "cs2.exe";
  return config.target_exe;
}

}  // namespace tolv::main
