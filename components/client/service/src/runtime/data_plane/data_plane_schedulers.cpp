/*
 * Builds the group of schedulers for one run and implements its out-of-line members. These are a
 * bounds-checked view of a delayed frame, a drain of due probe replies into a handler, and a clear
 * that empties all three queues together.
 */
#include "runtime/data_plane/data_plane_schedulers.hpp"

namespace tolv::runtime {

std::span<const std::uint8_t> DelayedPacket::frame() const {
  // length is set by whoever fills frame_buffer, so it is checked here to keep the span inside the
  // array: 2080 passes and 2081 throws.
  if (length > kDelayedFrameCapacity) {
    throw overlay_protocol::SchedulerInvariantViolation("delayed packet longer than its frame buffer");
  }
  return {frame_buffer.data(), length};
}

DataPlaneSchedulers::DataPlaneSchedulers(std::shared_ptr<const state::ClientCoreState> s) : state(std::move(s)) {}

void DataPlaneSchedulers::release_due_probe_replies(overlay_protocol::Deadline now,
                                                    transport::OverlayProbeReplyHandler& handler) {
  while (auto due = probe_replies.pop_due(now)) {
    handler.handle_overlay_probe_reply(due->item.bytes, due->item.source);
  }
}

void DataPlaneSchedulers::clear() {
  outbound.clear();
  returns.clear();
  probe_replies.clear();
}

std::unique_ptr<DataPlaneSchedulers> new_outbound_scheduler(std::shared_ptr<const state::ClientCoreState> state) {
  return std::make_unique<DataPlaneSchedulers>(std::move(state));
}

}  // namespace tolv::runtime
