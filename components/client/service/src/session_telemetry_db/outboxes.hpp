#pragma once
// The outboxes from which the upload worker sends analytics: client events (with the
// packet-analysis companions that hold batches back until their capture is complete)
// and flushed sample batches; their reads, settlement, the content size they share
// with pruning, and the maintenance the thread runs on them once at start-up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "session_telemetry_db/telemetry_db_context.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "sqlite/sqlite.hpp"

namespace tolv::session_telemetry_db {

// Neither read hands out more stored bytes than this, unless one item alone is larger.
inline constexpr std::uint64_t kOutboxReadBudget = 8'388'608;

[[nodiscard]] TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                     const SessionEvent& request);
[[nodiscard]] TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                     const PacketAnalysisEvent& request);
[[nodiscard]] TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                     const FlushBatch& request);
[[nodiscard]] TelemetryDbResult<ReadClientEvents::Value> handle_request(sqlite::Database& db,
                                                                        const TelemetryDbContext& context,
                                                                        const ReadClientEvents& request);
[[nodiscard]] TelemetryDbResult<ReadAnalyticsBatches::Value> handle_request(sqlite::Database& db,
                                                                            const TelemetryDbContext& context,
                                                                            const ReadAnalyticsBatches& request);
[[nodiscard]] TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                     const Acknowledge& request);
[[nodiscard]] TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                     const Reject& request);

// The summed lengths of the stored protobuf blobs (samples, snapshots, outcomes,
// events, location contexts): what the size cap bounds.
[[nodiscard]] TelemetryDbResult<std::uint64_t> content_size(sqlite::Database& db);

// Start-up, before the first prune: delivered packet-analysis events go, held ones are
// released.
[[nodiscard]] TelemetryDbResult<void> release_packet_analysis_at_startup(sqlite::Database& db);
// Start-up: sample batches stored without an outbox row are queued (flush reason 6),
// oldest first. A batch that cannot be queued (no identity, a sample that does not
// decode) loses its samples with a warning; the others are still recovered.
[[nodiscard]] TelemetryDbResult<void> recover_unflushed_batches(sqlite::Database& db,
                                                                const TelemetryDbContext& context);

}  // namespace tolv::session_telemetry_db
