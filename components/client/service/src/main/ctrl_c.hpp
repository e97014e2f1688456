#pragma once
// Ctrl-C (SIGINT) for the `cli` mode.
//
// The handler is installed at process entry, before anything else runs, so a Ctrl-C
// that arrives while `cli` is still starting is kept and ends the wait as soon as the
// mode waits, instead of killing the process half-way through its start. `core` mode
// asks for the default action back.

#include <expected>
#include <memory>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tolv::main {

// Installs the process's SIGINT handler; later calls do nothing. Async-signal-safe
// state only: the handler writes one byte to a pipe.
[[nodiscard]] std::expected<void, std::error_code> install_ctrl_c_handler();

// Gives SIGINT back its default action (ending the process); a Ctrl-C kept so far is
// delivered now.
void restore_default_ctrl_c();

class CtrlC {
 public:
  // Registers for Ctrl-C on `ex` (installing the handler if needed).
  [[nodiscard]] static std::expected<CtrlC, std::error_code> register_on(const boost::asio::any_io_executor& ex);

  CtrlC(CtrlC&&) noexcept;
  CtrlC& operator=(CtrlC&&) noexcept;
  ~CtrlC();

  // Completes at the next Ctrl-C (or at once for one kept since the last wait).
  boost::asio::awaitable<std::expected<void, std::error_code>> wait();

 private:
  struct Impl;
  explicit CtrlC(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::main
