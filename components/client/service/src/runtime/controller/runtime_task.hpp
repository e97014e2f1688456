#pragma once
// Side tasks of a run (configuration watches, reports, pollers): spawned detached,
// each raced against a cancellation token so that its body needs no cancellation
// checks. Nobody observes how such a task ends.

#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"

namespace tolv::runtime {

// The task ends when the body completes or the token is cancelled, whichever comes
// first; an unfinished body is dropped where it waits. `name` says what the task is
// for the reader of the spawning code only.
void spawn_runtime_task(const boost::asio::any_io_executor& ex, std::string_view name, rt::CancellationToken token,
                        boost::asio::awaitable<void> body);

}  // namespace tolv::runtime
