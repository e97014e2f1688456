#pragma once
// The `tolv-service` command: the `core` and `cli` subcommands, help and errors.

#include <expected>
#include <span>
#include <string>

#include "main/config.hpp"

namespace tolv::main {

// A command line that ends the process before the service starts: help (status 0,
// standard output), a bare start (status 2, help on standard error) or a parse error
// (status 2, standard error).
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args[0]` is the program path; its file name is the name shown in usage lines.
[[nodiscard]] std::expected<Cli, CommandLineExit> parse_command_line(std::span<const std::string> args);

// The process entry's form: prints and ends the process on help or error.
[[nodiscard]] Cli parse_command_line(int argc, char** argv);

}  // namespace tolv::main
