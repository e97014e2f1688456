#pragma once
// The client-core runtime as start-up, the orchestrators and shutdown use it: start it,
// stop it. A stop of a runtime that is not running succeeds without effect.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tolv::main {

class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  // An error text, e.g. "client core is not configured".
  virtual boost::asio::awaitable<std::expected<void, std::string>> start_runtime() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop_runtime() = 0;
};

}  // namespace tolv::main
