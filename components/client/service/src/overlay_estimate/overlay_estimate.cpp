/*
 * Turns a producer's join handle into its estimate text without waiting: a producer that has not
 * finished is aborted, and a producer that failed also gives kUnknownEstimate.
 */
#include "overlay_estimate/overlay_estimate.hpp"

namespace tolv::overlay_estimate {

boost::asio::awaitable<std::string> await_overlay_estimate(rt::JoinHandle<std::string> handle) {
  if (!handle.is_finished()) {
    handle.abort();
    co_return std::string(kUnknownEstimate);
  }
  auto joined = co_await handle.join();
  if (!joined) co_return std::string(kUnknownEstimate);
  co_return std::move(*joined);
}

}  // namespace tolv::overlay_estimate
