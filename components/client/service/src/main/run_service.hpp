#pragma once
// The process from its entry to its exit status.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "main/service_error.hpp"
#include "rt/runtime.hpp"
#include "util/unix_time.hpp"

namespace tolv::main {

// Parses the command line, sets up logging, validates, builds the shared objects and
// runs the orchestrator until the service is told to stop. Help and command-line
// errors end the process inside the parse. `packets` is the packet roads' run-time,
// started here and stopped before returning; it must outlive the run-time this runs on,
// whose abandoned tasks may still hold its sockets.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ServiceError>> run_service(int argc, char** argv,
                                                                                   rt::Runtime& packets);

// Builds the run-time, blocks on `run_service` and turns its result into the exit
// status (an error is printed as "Error: " and its diagnostic form).
[[nodiscard]] int process_main(int argc, char** argv);

using util::unix_millis;

// Every request to the outside ends within this of a stop request (a signal, the
// shutdown event, the local API's Shutdown, the tray's Quit); the process's own exit
// takes the rest of its 2 s.
inline constexpr std::chrono::milliseconds kStopOutsideBudget{1500};

// How long the crash reports still pending at the process's end may take: what is left
// of kStopOutsideBudget after a stop request, all of error_monitoring's flush time when
// the service ends without one (a failure).
[[nodiscard]] std::chrono::milliseconds exit_flush_limit(
    std::optional<std::chrono::steady_clock::time_point> stop_requested, std::chrono::steady_clock::time_point now);

// The first eight bytes of a random version-4 UUID, read big-endian.
[[nodiscard]] std::uint64_t random_client_instance_id();

}  // namespace tolv::main
