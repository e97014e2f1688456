#pragma once

// The packet-analysis storage task: every 100 ms it exports the confirmed
// captures' observations in batches of at most 512 into the telemetry
// database, closes each finished capture with its final batch (which releases
// the held ones), and removes finished and discarded captures from the
// recorder. With nothing bound, closed or discarded it sleeps on the
// recorder's notification. Cancelled, it closes the recorder and makes one
// last full pass.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::packet_analysis {

struct PacketAnalysisStorageInputs {
  std::shared_ptr<state::ClientCoreState> state;
  rt::CancellationToken token;
  session_telemetry_db::SessionTelemetryDb db;
  // Wakes the client-event upload worker without waiting.
  std::function<void()> wake_upload;
};

boost::asio::awaitable<void> run_packet_analysis_storage(PacketAnalysisStorageInputs in);

}  // namespace tolv::packet_analysis
