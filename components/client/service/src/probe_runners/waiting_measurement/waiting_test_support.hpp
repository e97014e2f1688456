#pragma once
// Generation loops with a scripted ending, shared by the coordinator's tests and
// benchmarks: a real loop would need a route provider and arm transports.

#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"

namespace tolv::probe_runners::waiting_test {

enum class Loop { until_cancelled, ends_at_once, ignores_cancel, throws, keeps_an_arm };

inline boost::asio::awaitable<void> scripted(Loop kind, rt::CancellationToken loop_token) {
  switch (kind) {
    case Loop::ends_at_once:
      co_return;
    case Loop::ignores_cancel: {
      rt::CancellationToken never;
      co_await never.cancelled();
      co_return;
    }
    case Loop::throws:
      throw std::logic_error("validated waiting schedule broke");
    default:
      co_await loop_token.cancelled();
  }
}

}  // namespace tolv::probe_runners::waiting_test
