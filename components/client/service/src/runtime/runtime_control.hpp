#pragma once
// The client-core runtime as start-up, the orchestrators, shutdown and the local control
// API use it: start it (or retry a failed run), stop it. A stop of a runtime that is not
// running succeeds without effect.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tolv::runtime {

class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  // An error text, e.g. "client core is not configured".
  virtual boost::asio::awaitable<std::expected<void, std::string>> start_runtime() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop_runtime() = 0;
};

// What a caller answers while this program has no runtime controller to ask.
inline constexpr std::string_view kRuntimeControllerUnavailable = "client core runtime controller is not available";

}  // namespace tolv::runtime
