#pragma once
// The delivery loop that drains one queue of interactions, one at a time and in
// order: each item is retried with growing pauses until it is delivered or refused,
// and once the shutdown token fires the pending and queued items get one last
// attempt each within kShutdownFlushLimit. The control plane and Mixpanel each run one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "interaction_analytics/interaction_events.hpp"
#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"

namespace tolv::interaction_analytics {

inline constexpr std::string_view kTarget = "tolv_service::interaction_analytics";
inline constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
inline constexpr std::chrono::milliseconds kMaxRetryDelay{30000};
// The flush starts as the service is told to stop, which ends every request to the
// outside within 2 s: a second for the flush, the rest for the process's own end.
inline constexpr std::chrono::milliseconds kShutdownFlushLimit{1000};

struct DeliveryFailure {
  enum class Kind : std::uint8_t { kFailed, kRejected };
  Kind kind = Kind::kFailed;
  std::string message;
};

using AttemptResult = std::expected<void, DeliveryFailure>;
using InteractionReceiver = rt::mpsc::Receiver<QueuedInteraction>;
using InteractionSender = rt::mpsc::Sender<QueuedInteraction>;

// One attempt for one item; the item stays with the loop for a retry.
using DeliveryAttempt = std::function<boost::asio::awaitable<AttemptResult>(const QueuedInteraction&)>;

// Runs until the queue is closed and empty, or until the token fires and the flush
// has run. Pauses and the flush's limit follow `clock`.
[[nodiscard]] boost::asio::awaitable<void> run_analytics_delivery(InteractionReceiver queue, rt::CancellationToken token,
                                                                  DeliveryAttempt attempt,
                                                                  std::shared_ptr<const rt::Clock> clock);

// Closes the queue, then gives `pending` and every queued item one attempt each,
// all within kShutdownFlushLimit.
[[nodiscard]] boost::asio::awaitable<void> flush_interaction_queue(InteractionReceiver& queue,
                                                                   const DeliveryAttempt& attempt,
                                                                   std::optional<QueuedInteraction> pending,
                                                                   const rt::Clock& clock);

}  // namespace tolv::interaction_analytics
