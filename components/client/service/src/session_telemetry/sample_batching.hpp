#pragma once
// The open batch of network samples: samples captured from the state store join it
// while they share its user and identity, and it is closed ("flushed") into one row of
// the analytics outbox when it reaches 180 samples, its age, or the event size limit,
// when the identity changes, or when its owner closes it. A failed flush keeps it.
// Only the storage worker's task touches the slot.
//
//   TelemetryBatchSlot slot{.db = db, .upload_kick = kick};
//   auto added = co_await add_telemetry_sample(slot, user_id, policy.interval_ms, state);
//   auto flushed = co_await flush_active_telemetry_batch(slot, BatchFlushReason::kApplicationShutdown);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session_telemetry/location_and_match.hpp"
#include "session_telemetry/sample_batch_event.hpp"
#include "session_telemetry/telemetry_channels.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::session_telemetry {

inline constexpr std::size_t kMaxBatchSamples = 180;
// The JSON text of a batch's event stays below this many bytes.
inline constexpr std::size_t kMaxBatchEventBytes = 196'608;

struct ActiveTelemetryBatch {
  std::string user_id;
  std::string event_id;  // the analytics event id; keys the batch's stored samples
  SampleBatchIdentity identity;
  std::vector<pb::SessionNetworkTelemetrySample> samples;
  std::vector<std::uint8_t> last_encoded_sample;
  // Leading samples the periodic storage flush has written.
  std::size_t stored_sample_count = 0;
};

struct TelemetryBatchSlot {
  std::optional<ActiveTelemetryBatch> active_batch;
  session_telemetry_db::SessionTelemetryDb db;
  UploadKickSender upload_kick;
  std::shared_ptr<const UserLocationLookup> location_lookup;  // for session starts
  std::shared_ptr<const MatchPlatformState> match_state;      // for session starts
};

// The running traffic session's sample, read from the three lock-free cells; none
// unless packet counters, route and quality name one valid session id and the route
// is overlay or direct. The quality is trimmed for storage.
[[nodiscard]] std::optional<pb::SessionNetworkTelemetrySample> capture_telemetry_sample(state::ClientCoreState& state);

// A new empty batch with a new event id in place of whatever the slot held.
void start_telemetry_batch(TelemetryBatchSlot& slot, const std::string& user_id, SampleBatchIdentity identity);

// Captures a sample and adds it to the open batch, flushing that first when the sample
// does not belong to it. No sample: success. `user_id` is a valid telemetry identifier.
[[nodiscard]] boost::asio::awaitable<TelemetryResult<void>> add_telemetry_sample(TelemetryBatchSlot& slot,
                                                                                const std::string& user_id,
                                                                                std::uint64_t interval_ms,
                                                                                state::ClientCoreState& state);

// Writes the open batch with `reason` to the analytics outbox and empties the slot; a
// batch without samples is dropped without a write. Any failure leaves the batch as
// it was.
[[nodiscard]] boost::asio::awaitable<TelemetryResult<void>> flush_active_telemetry_batch(TelemetryBatchSlot& slot,
                                                                                        BatchFlushReason reason);

}  // namespace tolv::session_telemetry
