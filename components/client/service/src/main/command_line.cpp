/*
 * Parses the service's arguments into either a core or a cli configuration record, or into an exit
 * status with text for stdout or stderr. Each subcommand has a table of option rows. add_options
 * registers every row with CLI11 and binds its raw text or flag into a Matches. After parsing, a
 * Builder converts the raw values field by field into CoreConfig or CliConfig and keeps only the
 * first error. Before CLI11 sees the arguments, parse_command_line checks the first word, and
 * normalize_arguments refuses values attached to flags. Errors get status 2 plus usage text, and
 * help requests get status 0.
 */
#include "main/command_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "main/converters.hpp"
#include "util/socket_address.hpp"
#include "util/utf8.hpp"

namespace tolv::main {
namespace {

// Only kFlag changes behaviour in this file: it chooses add_flag and makes "--name=value" an
// error. The converter for each value is named per field in the builders.
enum class Kind { kFlag, kText, kPath, kEndpoint, kClientId, kU8, kU16, kU32, kU64, kSocketAddress };

// One row of a subcommand's option table.
struct SubcommandOption {
  std::string_view field;       // the record field; the long name with "_" for "-"
  std::string_view short_name;  // "" or e.g. "u"
  std::string_view alias;       // "" or a second long name
  // When false, the alias goes into HelpFormatter::unlisted: it is still accepted but not shown in
  // help.
  bool alias_listed;            // whether help shows the alias
  std::string_view value_name;
  Kind kind;
  // Seeds the raw text before parsing and is shown as "[default: ...]". Rows without it are read
  // only when typed.
  std::optional<std::string_view> default_text;
  // Hidden rows go into CLI11's empty group, which keeps them out of help.
  bool hidden;
  std::string_view help;
  // Must name a row earlier in the same table, because add_options looks it up with .at() among
  // the options already registered.
  std::string_view requires_field;  // "" or the field of the option that must be given too
};

// Example: "client_id" becomes "--client-id".
std::string long_name(std::string_view field) {
  std::string out = "--";
  for (char c : field) out += c == '_' ? '-' : c;
  return out;
}

constexpr std::string_view kLogDirHelp =
    "Override the directory where log files are written. Defaults to `%LOCALAPPDATA%\\TOLV\\logs\\` on "
    "Windows, `~/Library/Application Support/TOLV/logs/` on macOS, and `~/.local/share/TOLV/logs/` on "
    "Linux";
constexpr std::string_view kLogFilterHelp =
    "Log filter directives. A bare `debug` or `trace` applies to the service's own target `tolv_service` "
    "while all other targets stay at `info`; explicit directives such as `tolv_service=debug` combined "
    "with a dependency's target give dependency logs. Release builds use "
    "`tolv_service=info,corvan_steamworks_sdr=info` when omitted";

// Rows both subcommands list the same way.
constexpr SubcommandOption kSdrOption{
    "sdr", "", "", false, "", Kind::kFlag, std::nullopt, false,
    "Disable the SDR bypass-CIDR filter so Valve relay traffic is forced through Corvan instead of being "
    "re-injected locally",
    ""};
constexpr SubcommandOption kWebsocketOption{
    "disable_api_websocket", "", "", false, "", Kind::kFlag, std::nullopt, false,
    "Disable real-time Corvan API configuration events over WebSocket", ""};
constexpr SubcommandOption kClientIdOption{
    "client_id", "", "", false, "CLIENT_ID", Kind::kClientId, std::nullopt, true,
    "Override the per-launch client identity. Hidden test/e2e hook; omitted in production so the client "
    "keeps using a random launch ID",
    ""};

// The tuning options (hidden, without help text but the last one's).
constexpr SubcommandOption kTuningOptions[] = {
    {"forwarding_decision_budget_ms", "", "", false, "FORWARDING_DECISION_BUDGET_MS", Kind::kU64, "5000", true, "",
     ""},
    {"route_provider_vexor_request_timeout_ms", "", "", false, "ROUTE_PROVIDER_VEXOR_REQUEST_TIMEOUT_MS", Kind::kU64,
     "3000", true, "", ""},
    {"direct_vs_overlay_idle_reevaluation_ms", "", "", false, "DIRECT_VS_OVERLAY_IDLE_REEVALUATION_MS", Kind::kU64,
     "172800000", true, "", ""},
    {"direct_vs_overlay_measurement_duration_ms", "", "", false, "DIRECT_VS_OVERLAY_MEASUREMENT_DURATION_MS",
     Kind::kU64, "2000", true, "", ""},
    {"direct_vs_overlay_target_sample_count", "", "", false, "DIRECT_VS_OVERLAY_TARGET_SAMPLE_COUNT", Kind::kU32,
     "256", true, "", ""},
    {"direct_vs_overlay_max_probe_rate_pps", "", "", false, "DIRECT_VS_OVERLAY_MAX_PROBE_RATE_PPS", Kind::kU32, "128",
     true, "", ""},
    {"direct_vs_overlay_per_probe_timeout_ms", "", "", false, "DIRECT_VS_OVERLAY_PER_PROBE_TIMEOUT_MS", Kind::kU64,
     "200", true, "Compatibility flag. The value must equal the canonical loss timeout", ""},
};

// `rows` with the tuning options spliced in before `after_tuning`.
std::vector<SubcommandOption> with_tuning(std::initializer_list<SubcommandOption> rows,
                                          std::initializer_list<SubcommandOption> after_tuning) {
  // The order of the result (rows, then tuning, then after_tuning) is the order of registration
  // and of help output.
  std::vector<SubcommandOption> out(rows);
  out.insert(out.end(), std::begin(kTuningOptions), std::end(kTuningOptions));
  out.insert(out.end(), after_tuning);
  return out;
}

// A function-local static, built once, because Matches::specs keeps a pointer to it for the life
// of the parse.
const std::vector<SubcommandOption>& core_options() {
  // The local_* rows form a chain through requires_field: listen and api_url need --local,
  // destination needs listen, and token needs api_url.
  static const std::vector<SubcommandOption> specs = with_tuning(
      {
          {"startup_launch", "", "", false, "", Kind::kFlag, std::nullopt, true,
           "Compatibility flag accepted from the Windows sign-in bootstrap. Fresh desktop services enable capture "
           "only when authenticated",
           ""},
          {"control_endpoint", "", "grpc-listen", true, "URI", Kind::kEndpoint, grpc::kDefaultControlEndpointText,
           false, "Local gRPC transport endpoint. grpc-listen is the legacy TCP alias", ""},
          {"ui_exe_path", "", "", false, "PATH", Kind::kPath, std::nullopt, false,
           "Installed desktop application executable, opened from the service-owned system tray", ""},
          {"tray_icon_path", "", "", false, "PATH", Kind::kPath, std::nullopt, false,
           "Optional packaged icon used by the service-owned system tray", ""},
          {"notification_product_name", "", "", false, "NOTIFICATION_PRODUCT_NAME", Kind::kText, std::nullopt,
           true, "Product name supplied by the installed desktop shell for notifications", ""},
          {"notification_app_id", "", "", false, "NOTIFICATION_APP_ID", Kind::kText, std::nullopt, true,
           "Windows application identity supplied by the installed desktop shell", ""},
          {"local", "", "", false, "", Kind::kFlag, std::nullopt, false,
           "Enable the Compose-owned local setup. This gate is required for the proxy relay, non-loopback "
           "container bind, and local fake auth",
           ""},
          {"local_proxy_listen", "", "", false, "LOCAL_PROXY_LISTEN", Kind::kSocketAddress, std::nullopt, false,
           "UDP address exposed to the fake game client inside the Compose network", "local"},
          {"local_proxy_destination", "", "", false, "LOCAL_PROXY_DESTINATION", Kind::kSocketAddress,
           std::nullopt, false, "Isolated fake game-server destination reached only by the local egress",
           "local_proxy_listen"},
          {"local_api_url", "", "", false, "LOCAL_API_URL", Kind::kText, std::nullopt, false,
           "Corvan API base URL used locally before the desktop attaches", "local"},
          {"local_api_token", "", "", false, "LOCAL_API_TOKEN", Kind::kText, std::nullopt, false,
           "Local fake-auth bearer token. Accepted only behind `--local`", "local_api_url"},
          {"target_exe", "", "target-process", false, "TARGET_EXE", Kind::kText, kCoreDefaultTargetExe, false,
           "Target executable captured by NetFilter", ""},
          kClientIdOption,
          {"profile_id", "", "", false, "PROFILE_ID", Kind::kU8, "0", false,
           "Game profile ID. 0 = CS2, 1 = local fake game. The Vexor maps the profile to its deduplication "
           "configuration",
           ""},
          kSdrOption,
          {"record_flow_stats", "", "", false, "", Kind::kFlag, std::nullopt, false,
           "Record per-flow dataplane counters for local diagnostics", ""},
          {"startup_sdr_route_report", "", "", false, "", Kind::kFlag, std::nullopt, false,
           "Startup-only local comparison between Steamworks direct Valve POP measurements and Vexor's full "
           "Corvan Valve SDR route estimates",
           ""},
          kWebsocketOption,
      },
      {
          {"log_dir", "", "", false, "PATH", Kind::kPath, std::nullopt, false, kLogDirHelp, ""},
          {"log_filter", "", "", false, "FILTER", Kind::kText, std::nullopt, false, kLogFilterHelp, ""},
      });
  return specs;
}

const std::vector<SubcommandOption>& cli_options() {
  // ui_port and mock_port are hidden but still parsed into CliConfig.
  static const std::vector<SubcommandOption> specs = with_tuning(
      {
          kWebsocketOption,
          {"api_url", "u", "", false, "URL", Kind::kText, std::nullopt, false, "Corvan API base URL", ""},
          {"api_token", "t", "", false, "TOKEN", Kind::kText, std::nullopt, false,
           "Base64-encoded Corvan API Basic credential (`email:password`)", ""},
          {"target_exe", "", "target-process", false, "TARGET_EXE", Kind::kText, kCliDefaultTargetExe, false,
           "Target executable to capture with NetFilter. `--target-process` is a backwards-compat alias from "
           "`MANUAL_EGRESS.md`",
           ""},
          kClientIdOption,
          {"profile_id", "", "", false, "PROFILE_ID", Kind::kU8, "0", false,
           "Game profile ID. 0 = CS2, 1 = local fake game. The Vexor's admission controller maps profile_id to "
           "DedupConfig",
           ""},
          kSdrOption,
          {"startup_sdr_route_report", "", "", false, "", Kind::kFlag, std::nullopt, false,
           "Startup-only local comparison between Steamworks direct Valve POP measurements and Vexor's full "
           "Corvan Valve SDR route estimates. Requires SDR mode (`--sdr`) and a binary built with `--features "
           "steamworks-sdr`",
           ""},
      },
      {
          {"ui_port", "", "", false, "UI_PORT", Kind::kU16, std::nullopt, true,
           "Removed in QVM-128 \xE2\x80\x94 accepted only so `validate()` can emit a pointer to the new headless "
           "surface",
           ""},
          {"mock_port", "", "", false, "MOCK_PORT", Kind::kU16, std::nullopt, true,
           "Removed in QVM-128 (mock interceptor mode is gone)", ""},
          {"log_dir", "", "", false, "PATH", Kind::kPath, std::nullopt, false, "See `core --log-dir`", ""},
          {"log_filter", "", "", false, "FILTER", Kind::kText, std::nullopt, false, "See `core --log-filter`", ""},
      });
  return specs;
}

// Help without unlisted aliases, with defaults after the help text.
class HelpFormatter final : public CLI::Formatter {
 public:
  // Full names with the "--" prefix, because make_option_name compares them that way.
  std::set<std::string> unlisted;  // "--target-process"

  // Joins "-short" and "--long" names with commas and skips unlisted aliases, so target_exe shows
  // as "--target-exe" only.
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return CLI::Formatter::make_option_name(opt, true);
    std::vector<std::string> names;
    for (const auto& s : opt->get_snames()) names.push_back("-" + s);
    for (const auto& l : opt->get_lnames()) {
      if (!unlisted.contains("--" + l)) names.push_back("--" + l);
    }
    return CLI::detail::join(names, ",");
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    // Flags have type size 0 and get nothing. Value options get " <VALUE_NAME>" from the row.
    if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) out += " <" + opt->get_type_name() + ">";
    return out;
  }

  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    // For example, "Game profile ID ... [default: 0]", followed by " (requires --local)" for each
    // needed option.
    if (!opt->get_default_str().empty()) desc += " [default: " + opt->get_default_str() + "]";
    for (const CLI::Option* need : opt->get_needs()) desc += " (requires " + need->get_name() + ")";
    return desc;
  }
};

// One subcommand's raw parse result: values as typed (or defaults) and flags.
struct Matches {
  // Set by add_options. It points at a static table.
  const std::vector<SubcommandOption>* specs = nullptr;
  // One entry per value row, created at registration and prefilled with default_text. CLI11 writes
  // into it.
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, bool, std::less<>> flags;
  // The CLI11 option for each field, used to count occurrences after the parse.
  std::map<std::string, CLI::Option*, std::less<>> options;

  // The field must be a row of specs. Callers pass only fields from the tables.
  const SubcommandOption& spec(std::string_view field) const {
    return *std::find_if(specs->begin(), specs->end(), [&](const SubcommandOption& s) { return s.field == field; });
  }
  // Counts only occurrences on the command line, so a default does not make an option given.
  bool given(std::string_view field) const { return options.at(std::string(field))->count() > 0; }
};

// CLI11 keeps references into m.flags and m.text. std::map elements keep their addresses when
// later keys are inserted, so those references stay valid while rows are added.
void add_options(CLI::App& sub, const std::vector<SubcommandOption>& specs, Matches& m, HelpFormatter& formatter) {
  m.specs = &specs;
  for (const auto& s : specs) {
    std::string names;
    if (!s.short_name.empty()) names = "-" + std::string(s.short_name) + ",";
    names += long_name(s.field);
    if (!s.alias.empty()) {
      names += ",--" + std::string(s.alias);
      if (!s.alias_listed) formatter.unlisted.insert("--" + std::string(s.alias));
    }
    CLI::Option* opt = nullptr;
    const std::string field(s.field);
    if (s.kind == Kind::kFlag) {
      opt = sub.add_flag(names, m.flags[field], std::string(s.help));
      opt->disable_flag_override();
    } else {
      std::string& target = m.text[field];
      if (s.default_text) target = std::string(*s.default_text);
      opt = sub.add_option(names, target, std::string(s.help));
      opt->type_name(std::string(s.value_name));
      if (s.default_text) opt->default_str(std::string(*s.default_text));
    }
    // Repeats parse without error and keep the last value. repeated_option then turns any repeat
    // into an error.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    if (s.hidden) opt->group("");
    // CLI11 then fails the parse when this option is given without the one it needs.
    if (!s.requires_field.empty()) opt->needs(m.options.at(std::string(s.requires_field)));
    m.options[field] = opt;
  }
}

// --- building the records -----------------------------------------------------------------

std::string invalid_value(const SubcommandOption& s, std::string_view raw, std::string_view reason) {
  // For example: "invalid value 'x' for '--profile-id <PROFILE_ID>': ...".
  return fmt::format("invalid value '{}' for '{} <{}>': {}", raw, long_name(s.field), s.value_name, reason);
}

// UTF-8 is checked first, so a malformed value is reported as such before any number parsing.
// Parsing is in base 10 with the caller's maximum.
std::expected<std::uint64_t, std::string> convert_unsigned(const SubcommandOption& s, const std::string& raw,
                                                           std::uint64_t max) {
  if (!util::is_valid_utf8(raw)) return std::unexpected(invalid_value(s, raw, kInvalidUtf8));
  auto v = parse_unsigned(raw, 10, max);
  if (!v) return std::unexpected(invalid_value(s, raw, integer_error_text(v.error())));
  return *v;
}

// Keeps only the first conversion error. Every call after it does nothing, so the order of the
// calls decides which bad value is reported.
class Builder {
 public:
  explicit Builder(const Matches& m) : m_(m) {}

  const std::optional<std::string>& error() const { return error_; }

  void flag(std::string_view field, bool& out) {
    if (error_) return;
    out = m_.flags.at(std::string(field));
  }

  // A defaulted option: present in every parse.
  template <typename T, typename Conv>
  void value(std::string_view field, T& out, Conv conv) {
    if (error_) return;
    // add_options creates a text entry for every value row, so this branch is reached only for a
    // field that is not registered as a value row.
    auto it = m_.text.find(field);
    if (it == m_.text.end()) {
      error_ = fmt::format("the following required argument was not provided: {}", field);
      return;
    }
    auto v = conv(m_.spec(field), it->second);
    if (!v) {
      error_ = v.error();
      return;
    }
    // The narrowing cast cannot lose bits, because each u8/u16/u32 converter already capped the
    // value at that type's maximum.
    out = static_cast<T>(*v);
  }

  template <typename T, typename Conv>
  void optional(std::string_view field, std::optional<T>& out, Conv conv) {
    // Rows not typed leave the optional empty. The value is assigned only if conversion succeeded,
    // so a failure leaves out untouched.
    if (error_ || !m_.given(field)) return;
    T value{};
    this->value(field, value, conv);
    if (!error_) out = std::move(value);
  }

 private:
  const Matches& m_;
  std::optional<std::string> error_;
};

// Refuses text that is not valid UTF-8. path_value below does no such check and accepts any bytes.
auto text_value = [](const SubcommandOption& s, const std::string& raw) -> std::expected<std::string, std::string> {
  if (!util::is_valid_utf8(raw)) return std::unexpected(invalid_value(s, raw, kInvalidUtf8));
  return raw;
};
auto path_value = [](const SubcommandOption&, const std::string& raw) -> std::expected<std::filesystem::path, std::string> {
  return std::filesystem::path(raw);
};
auto endpoint_value = [](const SubcommandOption& s,
                         const std::string& raw) -> std::expected<grpc::LocalControlEndpoint, std::string> {
  auto v = parse_control_endpoint_option(raw);
  if (!v) return std::unexpected(invalid_value(s, raw, v.error()));
  return *v;
};
auto client_id_value = [](const SubcommandOption& s, const std::string& raw) -> std::expected<std::uint64_t, std::string> {
  auto v = parse_client_id(raw);
  if (!v) return std::unexpected(invalid_value(s, raw, v.error()));
  return *v;
};
auto socket_value = [](const SubcommandOption& s, const std::string& raw) -> std::expected<util::SocketAddress, std::string> {
  if (!util::is_valid_utf8(raw)) return std::unexpected(invalid_value(s, raw, kInvalidUtf8));
  auto v = util::parse_socket_address(raw);
  if (!v) return std::unexpected(invalid_value(s, raw, v.error()));
  return *v;
};
// Each width passes its type's maximum, so "256" for a u8 row goes through parse_unsigned with
// limit 255.
auto u8_value = [](const SubcommandOption& s, const std::string& raw) { return convert_unsigned(s, raw, UINT8_MAX); };
auto u16_value = [](const SubcommandOption& s, const std::string& raw) { return convert_unsigned(s, raw, UINT16_MAX); };
auto u32_value = [](const SubcommandOption& s, const std::string& raw) { return convert_unsigned(s, raw, UINT32_MAX); };
auto u64_value = [](const SubcommandOption& s, const std::string& raw) { return convert_unsigned(s, raw, UINT64_MAX); };

// Every tuning row has a default, so value() always finds raw text, typed or not.
void tuning_fields(Builder& b, TuningOptions& t) {
  b.value("forwarding_decision_budget_ms", t.forwarding_decision_budget_ms, u64_value);
  b.value("route_provider_vexor_request_timeout_ms", t.route_provider_vexor_request_timeout_ms, u64_value);
  b.value("direct_vs_overlay_idle_reevaluation_ms", t.direct_vs_overlay_idle_reevaluation_ms, u64_value);
  b.value("direct_vs_overlay_measurement_duration_ms", t.direct_vs_overlay_measurement_duration_ms, u64_value);
  b.value("direct_vs_overlay_target_sample_count", t.direct_vs_overlay_target_sample_count, u32_value);
  b.value("direct_vs_overlay_max_probe_rate_pps", t.direct_vs_overlay_max_probe_rate_pps, u32_value);
  b.value("direct_vs_overlay_per_probe_timeout_ms", t.direct_vs_overlay_per_probe_timeout_ms, u64_value);
}

// The fields both records have. Values are converted in table order, so the first bad
// one is the one reported; flags cannot fail and may come in any order.
template <typename Config>
void shared_fields(Builder& b, Config& c) {
  b.value("target_exe", c.target_exe, text_value);
  b.optional("client_id", c.client_id, client_id_value);
  b.value("profile_id", c.profile_id, u8_value);
  b.flag("sdr", c.sdr);
  b.flag("startup_sdr_route_report", c.startup_sdr_route_report);
  b.flag("disable_api_websocket", c.disable_api_websocket);
  tuning_fields(b, c.tuning);
}

template <typename Config>
void log_fields(Builder& b, Config& c) {
  b.optional("log_dir", c.log_dir, path_value);
  b.optional("log_filter", c.log_filter, text_value);
}

// Conversion runs in call order. A bad --control-endpoint is reported ahead of a bad --profile-id,
// even if the latter is typed first.
std::expected<CoreConfig, std::string> core_config_from_matches(const Matches& m) {
  CoreConfig c;
  Builder b(m);
  b.flag("startup_launch", c.startup_launch);
  b.value("control_endpoint", c.control_endpoint, endpoint_value);
  b.optional("ui_exe_path", c.ui_exe_path, path_value);
  b.optional("tray_icon_path", c.tray_icon_path, path_value);
  b.optional("notification_product_name", c.notification_product_name, text_value);
  b.optional("notification_app_id", c.notification_app_id, text_value);
  b.flag("local", c.local);
  b.optional("local_proxy_listen", c.local_proxy_listen, socket_value);
  b.optional("local_proxy_destination", c.local_proxy_destination, socket_value);
  b.optional("local_api_url", c.local_api_url, text_value);
  b.optional("local_api_token", c.local_api_token, text_value);
  b.flag("record_flow_stats", c.record_flow_stats);
  shared_fields(b, c);
  log_fields(b, c);
  if (b.error()) return std::unexpected(*b.error());
  return c;
}

// api_url and api_token are converted before the shared fields, and ui_port/mock_port after them.
std::expected<CliConfig, std::string> cli_config_from_matches(const Matches& m) {
  CliConfig c;
  Builder b(m);
  b.optional("api_url", c.api_url, text_value);
  b.optional("api_token", c.api_token, text_value);
  shared_fields(b, c);
  b.optional("ui_port", c.ui_port, u16_value);
  b.optional("mock_port", c.mock_port, u16_value);
  log_fields(b, c);
  if (b.error()) return std::unexpected(*b.error());
  return c;
}

// --- the command --------------------------------------------------------------------------

struct Command {
  CLI::App app;
  // Shared with app, which formats all help, and passed to add_options so aliases can be marked
  // unlisted.
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  CLI::App* core = nullptr;
  CLI::App* cli = nullptr;
  CLI::App* help = nullptr;
  // Filled by the help subcommand's optional positional. It stays empty for a bare "help".
  std::string help_target;
  // These live in Command, so the references CLI11 bound into them stay valid until parsing and
  // conversion are done.
  Matches core_matches;
  Matches cli_matches;

  explicit Command(std::string program) : app("Project Corvan - Gaming Client", std::move(program)) {
    app.formatter(formatter);
    // Exactly one of core, cli or help must appear.
    app.require_subcommand(1);
    core = app.add_subcommand("core", "Run with a local gRPC control plane for the TOLV shell");
    cli = app.add_subcommand("cli", "Run headless with API credentials supplied as CLI flags");
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", help_target, "The subcommand whose help to print")->type_name("COMMAND");
    add_options(*core, core_options(), core_matches, *formatter);
    add_options(*cli, cli_options(), cli_matches, *formatter);
  }

  // A null sub gives the top-level usage. Otherwise the name becomes "program sub".
  std::string usage(const CLI::App* sub) const {
    std::string name = app.get_name();
    if (sub != nullptr) name += " " + sub->get_name();
    return formatter->make_usage(sub != nullptr ? sub : &app, name);
  }

  std::string top_help() const { return formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal); }

  // Status 2, with the message, usage and a hint in err and nothing in out.
  CommandLineExit error(std::string_view message, const CLI::App* sub) const {
    return {2, "", fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage(sub))};
  }
};

// Keeps only the file name of argv[0], so "/opt/x/tolv" becomes "tolv". An empty argument gives
// "tolv-service".
std::string program_name(const std::string& arg0) {
  std::string name = std::filesystem::path(arg0).filename().string();
  return name.empty() ? std::string("tolv-service") : name;
}

const std::vector<SubcommandOption>* specs_of(std::string_view sub) {
  if (sub == "core") return &core_options();
  if (sub == "cli") return &cli_options();
  return nullptr;
}

// What the parser library lets through but the command refuses: a value attached to a
// flag ("--sdr=yes"). An empty attached value ("--log-filter=") is an empty value.
std::expected<std::vector<std::string>, std::string> normalize_arguments(std::span<const std::string> args) {
  // The table stays null until the first word after the program name that does not start with "-".
  // Only "core" or "cli" set it, so arguments of help are passed through unchanged.
  const std::vector<SubcommandOption>* specs = nullptr;
  std::vector<std::string> result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i > 0 && specs == nullptr && !a.starts_with("-")) specs = specs_of(a);
    const std::size_t eq = a.find('=');
    const SubcommandOption* spec = nullptr;
    // Only "--name=value" forms in a known subcommand are looked at. Aliases match too, so
    // "--target-process=x" maps to the target_exe row.
    if (specs != nullptr && a.starts_with("--") && eq != std::string::npos) {
      const std::string_view name = std::string_view(a).substr(0, eq);
      for (const auto& s : *specs) {
        if (name == long_name(s.field) || (!s.alias.empty() && name.substr(2) == s.alias)) spec = &s;
      }
    }
    if (spec == nullptr) {
      result.push_back(a);
      continue;
    }
    const std::string value = a.substr(eq + 1);
    if (spec->kind == Kind::kFlag) {
      return std::unexpected(
          fmt::format("unexpected value '{}' for '{}' found; no more were expected", value, long_name(spec->field)));
    }
    // "--log-filter=" is split into "--log-filter" and "", so the parser sees an explicit empty
    // value.
    if (value.empty()) {
      result.push_back(a.substr(0, eq));
      result.emplace_back();
    } else {
      result.push_back(a);
    }
  }
  return result;
}

// Reports the first row in table order that occurs more than once. This covers flags too, since
// their count is the number of occurrences.
std::optional<std::string> repeated_option(const Matches& m) {
  for (const auto& s : *m.specs) {
    if (m.options.at(std::string(s.field))->count() > 1) {
      return fmt::format("the argument '{}' cannot be used multiple times", long_name(s.field));
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Cli, CommandLineExit> parse_command_line(std::span<const std::string> args) {
  Command cmd(program_name(args.empty() ? std::string() : args[0]));
  // With no subcommand, the top-level help goes to err with status 2.
  if (args.size() <= 1) return std::unexpected(CommandLineExit{2, "", cmd.top_help()});

  // The first word names the subcommand; anything else there is refused by name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") break;
    if (a.starts_with("-")) return std::unexpected(cmd.error(fmt::format("unexpected argument '{}' found", a), nullptr));
    if (a != "core" && a != "cli" && a != "help") {
      return std::unexpected(cmd.error(fmt::format("unrecognized subcommand '{}'", a), nullptr));
    }
    break;
  }

  auto normalized = normalize_arguments(args);
  // The first "core" or "cli" anywhere picks which usage an early normalization error shows, since
  // nothing has been parsed yet.
  const CLI::App* selected_hint = nullptr;
  for (const auto& a : args) {
    if (a == "core") { selected_hint = cmd.core; break; }
    if (a == "cli") { selected_hint = cmd.cli; break; }
  }
  if (!normalized) return std::unexpected(cmd.error(normalized.error(), selected_hint));

  std::vector<const char*> argv;
  // The pointers refer to strings in normalized, which stays alive until the end of this function.
  for (const auto& a : *normalized) argv.push_back(a.c_str());
  try {
    cmd.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // Help requests exit with status 0 and the text on stdout.
    return std::unexpected(CommandLineExit{0, cmd.app.help(), ""});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(CommandLineExit{0, cmd.app.help("", CLI::AppFormatMode::All), ""});
  } catch (const CLI::ParseError& e) {
    // The usage shown belongs to the subcommand CLI11 reached before failing, or is the top-level
    // usage if none was reached.
    const CLI::App* sub = cmd.core->parsed() ? cmd.core : cmd.cli->parsed() ? cmd.cli : nullptr;
    return std::unexpected(cmd.error(e.what(), sub));
  }

  if (cmd.help->parsed()) {
    // A bare help prints the top-level help. A known name prints that subcommand's help, and
    // anything else is an error.
    if (cmd.help_target.empty()) return std::unexpected(CommandLineExit{0, cmd.top_help(), ""});
    if (cmd.help_target == "core") return std::unexpected(CommandLineExit{0, cmd.core->help(cmd.app.get_name()), ""});
    if (cmd.help_target == "cli") return std::unexpected(CommandLineExit{0, cmd.cli->help(cmd.app.get_name()), ""});
    if (cmd.help_target == "help") return std::unexpected(CommandLineExit{0, cmd.help->help(cmd.app.get_name()), ""});
    return std::unexpected(cmd.error(fmt::format("unrecognized subcommand '{}'", cmd.help_target), nullptr));
  }
  if (cmd.core->parsed()) {
    // Repeats are checked before conversion, so a repeated option is reported ahead of any bad
    // value.
    if (auto repeated = repeated_option(cmd.core_matches)) return std::unexpected(cmd.error(*repeated, cmd.core));
    auto config = core_config_from_matches(cmd.core_matches);
    if (!config) return std::unexpected(cmd.error(config.error(), cmd.core));
    return Cli{std::move(*config)};
  }
  if (cmd.cli->parsed()) {
    if (auto repeated = repeated_option(cmd.cli_matches)) return std::unexpected(cmd.error(*repeated, cmd.cli));
    auto config = cli_config_from_matches(cmd.cli_matches);
    if (!config) return std::unexpected(cmd.error(config.error(), cmd.cli));
    return Cli{std::move(*config)};
  }
  // Reached only if none of the three subcommands was marked parsed.
  return std::unexpected(cmd.error("a subcommand is required but one was not provided", nullptr));
}

// Returns only on success. Otherwise it writes out and err, flushes both, and ends the process
// with the chosen status.
Cli parse_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(std::span<const std::string>(args));
  if (parsed) return std::move(*parsed);
  const CommandLineExit& exit = parsed.error();
  if (!exit.out.empty()) {
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fflush(stdout);
  }
  if (!exit.err.empty()) {
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stderr);
  }
  std::exit(exit.status);
}

}  // namespace tolv::main
