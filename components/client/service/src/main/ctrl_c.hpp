#pragma once
// The termination signals: SIGINT (Ctrl-C), SIGTERM (how a service manager or `kill`
// stops a process) and SIGHUP (the terminal closed).
//
// The handler is installed at process entry, before anything else runs, so a signal that
// arrives while the service is still starting is kept and ends the wait as soon as the
// mode waits, instead of killing the process half-way through its start. `core` takes
// all three; `cli` gives SIGHUP its default action back.

#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tolv::main {

// Installs the process's handler of the termination signals; later calls do nothing.
// Async-signal-safe state only: the handler writes the signal's number to a pipe.
[[nodiscard]] std::expected<void, std::error_code> install_stop_signal_handler();

// Gives `signo` (one of the three) its default action back; one kept so far is
// delivered now.
void restore_default_action(int signo);

// "SIGINT", "SIGTERM", "SIGHUP"; "signal <n>" for any other.
[[nodiscard]] std::string signal_name(int signo);

class StopSignals {
 public:
  // Registers for the termination signals on `ex` (installing the handler if needed).
  [[nodiscard]] static std::expected<StopSignals, std::error_code> register_on(
      const boost::asio::any_io_executor& ex);

  StopSignals(StopSignals&&) noexcept;
  StopSignals& operator=(StopSignals&&) noexcept;
  ~StopSignals();

  // Completes with the number of the next signal (at once for one kept since the last wait).
  boost::asio::awaitable<std::expected<int, std::error_code>> wait();

 private:
  struct Impl;
  explicit StopSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::main
