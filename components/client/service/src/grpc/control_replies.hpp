#pragma once
// Rules of the local API's replies that the message layouts alone do not carry.
// Everything else is the codec's proto3 encoding of the generated messages: a field-less
// reply (Start, Stop, Shutdown and six more) encodes to zero bytes, so its answer is a
// framed message of length 0.

#include <cstdint>
#include <optional>
#include <string>

#include "corvan_client_control_v1.pb.h"
#include "state/control/lifecycle.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::grpc {

namespace pb = ::corvan::client::control::v1;

// The client lifecycle as `WatchLifecycleResponse.state` carries it: idle 1,
// configured 2, running 3, stopping 4, preparing 6, ready 7, intercepting 8, errored 10.
// The internal order differs, so always map through this table.
pb::ClientLifecycleState client_lifecycle_state(state::ClientLifecycle lifecycle);

// The control-plane connection as GetControlPlaneHealth answers it and
// WatchControlPlaneStatus streams it: the label and the error only when stored.
pb::GetControlPlaneHealthResponse control_plane_health(const state::ClientCoreState& state);

// A count that a measurement may hold without a value. Three forms on the wire: absent
// (nullopt), present without a count (an empty `OptionalCount`), present with a count
// (written also when 0).
using OptionalCountValue = std::optional<std::optional<std::uint32_t>>;

// Sets field `optional_count` of a `GetMeasurementResponse` or `WaitingMeasurementQuality`.
template <class Message>
void set_optional_count(Message& message, const OptionalCountValue& value) {
  if (!value) {
    message.clear_optional_count();
    return;
  }
  pb::OptionalCount* count = message.mutable_optional_count();
  if (*value) {
    count->set_value(**value);
  } else {
    count->clear_value();
  }
}

}  // namespace tolv::grpc
