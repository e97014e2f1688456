#pragma once

// The route store holds the SQLite-backed preferences store; this alias keeps the
// state module's own name for it.
#include "client_preferences/client_preferences.hpp"

namespace tolv::state {
using client_preferences::ClientPreferencesStore;
}  // namespace tolv::state
