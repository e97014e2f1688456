#pragma once

// WokenHere: runs the task a completion handler wakes on the handler's own
// executor on this thread once the handler is done, instead of queueing it.
//
//   socket.async_wait(wait_read, [&flag, ex](error_code) {
//     rt::WokenHere here(ex);
//     flag.raise();  // a task of `ex` selecting on the flag is held here ...
//     here.run();    // ... and runs now, outside every lock
//   });

#include "rt/detail/async_waiter.hpp"

namespace tolv::rt {

using WokenHere = detail::WokenHere;

}  // namespace tolv::rt
