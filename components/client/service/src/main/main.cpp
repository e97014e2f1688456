// Process entry of tolv-service.

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "logging/init.hpp"
#include "logging/log.hpp"
#include "main/command_line.hpp"
#include "main/deployment_env.hpp"
#include "main/text.hpp"
#include "main/validation.hpp"

namespace {

// The first eight bytes of a random version-4 UUID, read big-endian.
std::uint64_t random_client_instance_id() {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  std::uint64_t id = 0;
  for (unsigned char b : bytes) id = (id << 8) | b;
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolv;
  const main::Cli cli = main::parse_command_line(argc, argv);

  const auto [log_dir, log_filter, client_id] = std::visit(
      [](const auto& c) { return std::tuple{c.log_dir, c.log_filter, c.client_id}; }, cli.command);
  logging::LoggingHandles logging_handles = logging::init_logging(
      log_dir, log_filter ? std::optional<std::string_view>(*log_filter) : std::nullopt, main::product_slug());

  const std::uint64_t client_instance_id = client_id ? *client_id : random_client_instance_id();

  const main::CheckResult checked = std::visit(
      [](const auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, main::CoreConfig>) {
          return main::validate_core_config(c);
        } else {
          return main::validate_cli_config(c);
        }
      },
      cli.command);
  if (!checked) {
    const std::string& message = checked.error();
    std::fputs(fmt::format("[FATAL] {}\nError: {}\n", message, main::debug_quoted(message)).c_str(), stderr);
    return 1;
  }

  const std::string git_sha = std::string(TOLV_GIT_SHA).substr(0, 12);
  TOLV_INFO("tolv_service", "client build info",
            {{"client_instance_id", fmt::format("{:016X}", client_instance_id)},
             {"version", "0.1.0"},
             {"git_sha", git_sha},
             {"git_branch", TOLV_GIT_BRANCH},
             {"git_dirty", TOLV_GIT_DIRTY},
             {"build_ts", TOLV_BUILD_TS}});
  return 0;
}
