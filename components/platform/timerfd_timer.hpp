#pragma once
// The Linux high-resolution timer: a timerfd on CLOCK_MONOTONIC armed with
// relative nanoseconds, watched by an Asio descriptor wait on `executor`
// that runs the expiry callback.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/hires_timer.hpp"

namespace tolv::platform {

std::shared_ptr<HiresTimerFactory> timerfd_timer_factory(boost::asio::any_io_executor executor);

}  // namespace tolv::platform
