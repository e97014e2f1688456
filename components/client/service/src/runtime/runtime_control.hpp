#pragma once
// The client-core runtime as start-up, the orchestrators, shutdown and the local control
// API use it: start it (or retry a failed run), stop it. Code that only holds the
// controller needs this header; runtime/runtime_control_async.hpp declares the
// operations, which are coroutines and so need Asio's headers.

#include <expected>
#include <string>
#include <string_view>

namespace tolv::runtime {

class RuntimeControl;

// What start and stop give: nothing, or an error text such as
// "client core is not configured".
using RuntimeResult = std::expected<void, std::string>;

// What a caller answers while this program has no runtime controller to ask.
inline constexpr std::string_view kRuntimeControllerUnavailable = "client core runtime controller is not available";

}  // namespace tolv::runtime
