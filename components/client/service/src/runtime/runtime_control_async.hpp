#pragma once
// The operations of the runtime controller (runtime/runtime_control.hpp). A stop of a
// runtime that is not running succeeds without effect.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime_control.hpp"

namespace tolv::runtime {

class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  virtual boost::asio::awaitable<RuntimeResult> start_runtime() = 0;
  virtual boost::asio::awaitable<RuntimeResult> stop_runtime() = 0;

  // The legacy route test never runs; this answers why. Under the controller's lock:
  // kRouteTestDisabled while a started runtime is held, also one whose supervisor task
  // has ended, else kRuntimeNotStarted. The request is neither checked nor used. Never
  // fails and changes nothing; the lock is released before the answer.
  virtual boost::asio::awaitable<std::string> runtime_route_test(RouteTestRequest request) = 0;
};

}  // namespace tolv::runtime
