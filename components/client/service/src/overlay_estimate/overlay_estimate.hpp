#pragma once
// The overlay estimate is a text computed by a producer task of its own. It is
// collected only when ready: a producer still running is cancelled and its
// estimate reported as "unknown", so that a caller never waits for it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "rt/spawn.hpp"

namespace tolv::overlay_estimate {

inline constexpr std::string_view kUnknownEstimate = "unknown";

// Consumes the handle. A producer that failed or was cancelled gives "unknown".
boost::asio::awaitable<std::string> await_overlay_estimate(rt::JoinHandle<std::string> handle);

}  // namespace tolv::overlay_estimate
