// What the client is and what its past sessions were. RunRouteTest only says why no
// route test runs. The two history methods hand out a user's sessions only while that
// user is the signed-in desktop user, before the database read and after it, so a
// sign-out or a switch of user during the read never shows one user another's data.
// None of these bodies logs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "corvan_client_control_v1.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "desktop_auth/desktop_auth.hpp"
#include "grpc/client_control_service.hpp"
#include "grpc/control_replies.hpp"
#include "runtime/controller/run_preparation.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "session_telemetry/storage.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"

namespace tolv::grpc {

namespace {

namespace db = session_telemetry_db;

constexpr std::uint32_t kProfileIdLimit = 256;
constexpr std::size_t kHistoryLimit = 30;
constexpr int kTargetProcessSessionKind = 3;

// The signed-in desktop user, trimmed: a session is installed and its user id is not
// blank. The refresh token alone (signed in without a session) does not count.
boost::asio::awaitable<std::optional<std::string>> signed_in_user(const desktop_auth::DesktopAuth* auth) {
  if (auth == nullptr) co_return std::nullopt;
  const desktop_auth::DesktopIdentity identity = co_await desktop_auth::desktop_identity_snapshot(*auth);
  const std::string_view user = util::trim_white_space(identity.user_id);
  if (!identity.signed_in || user.empty()) co_return std::nullopt;
  co_return std::string(user);
}

std::unexpected<Status> unavailable(const db::TelemetryDbError& error) {
  return status_error(StatusCode::kUnavailable, error.display());
}

boost::asio::awaitable<std::expected<db::SessionTelemetryDb, db::TelemetryDbError>> telemetry_database(
    const std::optional<session_telemetry::StorageStateReceiver>& storage) {
  if (!storage) {
    co_return std::unexpected(
        db::TelemetryDbError(db::TelemetryDbErrorKind::kNotConnected, "session history unavailable"));
  }
  co_return co_await session_telemetry::session_history_request(*storage);
}

// Runs `request` for `user` on the telemetry database and hands out its answer only if
// `user` is still the signed-in user afterwards; else 16 with `owner_changed`.
template <class Kind>
boost::asio::awaitable<std::expected<typename Kind::Value, Status>> read_as_owner(
    const ClientControlServiceParts& parts, const std::string& user, Kind request, std::string_view owner_changed) {
  auto database = co_await telemetry_database(parts.telemetry_storage);
  if (!database) co_return unavailable(database.error());
  auto answer = co_await db::telemetry_db_call(*database, std::move(request));
  if (!answer) co_return unavailable(answer.error());
  const std::optional<std::string> owner = co_await signed_in_user(parts.desktop_auth.get());
  if (owner != user) {
    co_return status_error(StatusCode::kUnauthenticated, std::string(owner_changed));
  }
  co_return std::move(*answer);
}

}  // namespace

boost::asio::awaitable<UnaryResult<pb::RunRouteTestResponse>> ClientControlService::run_route_test(
    Request<pb::RunRouteTestRequest> request) {
  const pb::RunRouteTestRequest& message = request.message;
  if (message.profile_id() >= kProfileIdLimit) {
    co_return status_error(StatusCode::kInvalidArgument, "profile_id out of range");
  }
  pb::RunRouteTestResponse reply;
  if (!parts_.runtime) {
    // No controller, so no runtime it could have started.
    reply.set_message(std::string(runtime::kRuntimeNotStarted));
    co_return reply;
  }
  runtime::RouteTestRequest test{message.dest_ip(), message.dest_port(), message.profile_id()};
  reply.set_message(co_await parts_.runtime->runtime_route_test(std::move(test)));
  co_return reply;
}

boost::asio::awaitable<UnaryResult<pb::GetSessionInfoResponse>> ClientControlService::get_session_info(
    Request<pb::GetSessionInfoRequest> /*request*/) {
  const state::ControlSnapshot snapshot = parts_.state->control().snapshot_control();
  pb::GetSessionInfoResponse reply;
  reply.set_client_instance_id(parts_.state->client_instance_id());
  if (const auto& config = snapshot.config) {
    if (std::holds_alternative<state::ClientConfig::TargetProcess>(config->capture)) {
      reply.set_session_kind(kTargetProcessSessionKind);
    }
    reply.set_profile_id(config->profile_id.value_or(0));
    reply.set_target_executable(runtime::chosen_target_executable(*config));
    reply.set_target_process_id(config->run_marker.value_or(0));
  }
  co_return reply;
}

boost::asio::awaitable<UnaryResult<pb::ListRecentTrafficSessionsResponse>>
ClientControlService::list_recent_traffic_sessions(Request<pb::ListRecentTrafficSessionsRequest> /*request*/) {
  const std::optional<std::string> user = co_await signed_in_user(parts_.desktop_auth.get());
  if (!user) co_return status_error(StatusCode::kUnauthenticated, "recent session history requires a signed-in user");
  db::SessionHistory read{.user_id = *user, .limit = kHistoryLimit};
  auto sessions = co_await read_as_owner(parts_, *user, std::move(read), "session history owner changed");
  if (!sessions) co_return std::unexpected(std::move(sessions.error()));

  pb::ListRecentTrafficSessionsResponse reply;
  reply.mutable_sessions()->Reserve(static_cast<int>(sessions->size()));
  for (auto& session : *sessions) *reply.add_sessions() = std::move(session);
  co_return reply;
}

boost::asio::awaitable<UnaryResult<pb::GetLatestSessionOutcomeResponse>>
ClientControlService::get_latest_session_outcome(Request<pb::GetLatestSessionOutcomeRequest> request) {
  const std::optional<std::string> user = co_await signed_in_user(parts_.desktop_auth.get());
  if (!user || util::trim_white_space(request.message.expected_user_id()) != *user) {
    co_return status_error(StatusCode::kUnauthenticated, "session outcome requires a signed-in user");
  }
  db::LatestOutcome read{.user_id = *user};
  auto outcome = co_await read_as_owner(parts_, *user, std::move(read), "session outcome owner changed");
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  pb::GetLatestSessionOutcomeResponse reply;
  if (*outcome) *reply.mutable_outcome() = std::move(**outcome);
  co_return reply;
}

}  // namespace tolv::grpc
