#pragma once

// The store's time source by name only, for headers that keep Asio out.

namespace tolv::rt {
class Clock;
}  // namespace tolv::rt

namespace tolv::state {
using StateClock = rt::Clock;
}  // namespace tolv::state
