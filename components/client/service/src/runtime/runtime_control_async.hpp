#pragma once
// The operations of the runtime controller (runtime/runtime_control.hpp). A stop of a
// runtime that is not running succeeds without effect.

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime_control.hpp"

namespace tolv::runtime {

class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  virtual boost::asio::awaitable<RuntimeResult> start_runtime() = 0;
  virtual boost::asio::awaitable<RuntimeResult> stop_runtime() = 0;
};

}  // namespace tolv::runtime
