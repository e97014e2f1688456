#include "automatic_diagnostics/diagnostic_upload.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "automatic_diagnostics/diagnostic_bundle.hpp"
#include "automatic_diagnostics/log_window.hpp"
#include "control_plane/api/api_request.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "routing/api_unauthorized.hpp"
#include "rt/blocking.hpp"
#include "state/api_session/api_session_waits.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "tls/http_client.hpp"
#include "tolv_api_v1.pb.h"
#include "util/ascii.hpp"
#include "util/service_version.hpp"
#include "util/text_trim.hpp"
#include "util/url_check.hpp"
#include "util/uuid.hpp"

#ifndef TOLV_DIAGNOSTIC_STORAGE_HOST
#error "TOLV_DIAGNOSTIC_STORAGE_HOST is set by the build"
#endif

namespace tolv::automatic_diagnostics {

namespace api = ::tolv::api::v1;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kLongestArchiveName = 200;
constexpr std::chrono::seconds kApiSessionWait{30};
constexpr std::chrono::seconds kApiSessionMargin{60};

constexpr std::string_view kUploadFailed = "automatic diagnostic upload failed";

// The upload id, or why the upload failed.
using Outcome = std::expected<std::string, std::string>;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

bool is_archive_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void log_failure(std::string_view id, std::string_view error) {
  TOLV_WARN(kDiagnosticsTarget, kUploadFailed, {{"traffic_session_id", id}, {"error", error}});
}

std::string request_failed(std::string_view text) { return fmt::format("request diagnostic upload: {}", text); }

// Steps from the grant body to the object-storage answer.
boost::asio::awaitable<Outcome> request_and_upload(DiagnosticBundle& bundle, state::ClientCoreState& state,
                                                   const tls::HttpClient& client, std::string_view storage_host) {
  api::InitiateDiagnosticBundleUploadRequest grant_request;
  grant_request.set_request_id(util::new_uuid_v4());
  grant_request.set_size_bytes(bundle.bytes.size());
  grant_request.set_sha256_hex(bundle.sha256);
  grant_request.set_client_version(std::string(util::kServiceVersion));
  grant_request.set_file_name(bundle.file_name);
  std::string grant_body;
  proto_json::serialize_initiate_diagnostic_bundle_upload_request(grant_request, grant_body);

  auto wait = state::next_api_session(state.api(), kApiSessionWait, kApiSessionMargin, std::nullopt);
  const state::ApiSessionRef session = co_await std::move(wait);
  if (!session) co_return std::unexpected(std::string(kApiSessionUnavailable));
  auto grant_url = diagnostic_bundles_url(session->base_url);
  if (!grant_url) co_return std::unexpected(std::move(grant_url.error()));

  tls::HttpRequest request;
  request.method = tls::HttpMethod::Post;
  request.url = std::move(*grant_url);
  request.body = std::move(grant_body);
  request.timeout = kDiagnosticHttpTimeout;
  control_plane::apply_api_client_headers(request, *session,
                                          control_plane::client_instance_id_text(state.client_instance_id()));
  request.headers.push_back({"Content-Type", "application/json"});
  // Replays once after HTTP 401 to a Bearer token; refuses plain http off this machine.
  auto sending = routing::handle_api_unauthorized(client, std::move(request), state, session);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(request_failed(answer.error().display()));
  if (!is_success(answer->status)) {
    co_return std::unexpected(request_failed("API returned " + tls::status_with_reason(answer->status)));
  }
  auto body = answer->take_body();
  if (!body) co_return std::unexpected("decode diagnostic upload response: " + body.error().display());
  auto grant = proto_json::decode_initiate_diagnostic_bundle_upload_response(*body);
  if (!grant) co_return std::unexpected("decode diagnostic upload response: " + grant.error().display());
  if (util::trim_white_space(grant->upload_id()).empty() || util::trim_white_space(grant->upload_url()).empty()) {
    co_return std::unexpected(std::string(kGrantIncomplete));
  }
  if (auto valid = validate_diagnostic_upload_url(grant->upload_url(), storage_host); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }

  tls::HttpRequest upload;
  upload.method = tls::HttpMethod::Put;
  upload.url = grant->upload_url();
  for (const api::DiagnosticUploadHeader& header : grant->required_headers()) {
    // Signed values are credentials of their own: never shown in a text.
    upload.headers.push_back({header.name(), header.value(), true});
  }
  if (tls::HttpClient::check_headers(upload)) co_return std::unexpected(std::string(kInvalidUploadHeader));
  upload.connect_timeout = kDiagnosticHttpTimeout;
  upload.stall_timeout = kDiagnosticHttpTimeout;
  upload.body = std::move(bundle.bytes);  // exactly the hashed bytes; the archive is not read again
  auto storing = client.send(std::move(upload));
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected("upload diagnostic bundle: " + stored.error().display());
  if (!is_success(stored->status)) {
    co_return std::unexpected("upload diagnostic bundle: object storage returned " +
                              tls::status_with_reason(stored->status));
  }
  co_return grant->upload_id();
}

}  // namespace

std::string_view diagnostic_storage_host() { return TOLV_DIAGNOSTIC_STORAGE_HOST; }

std::expected<std::string, std::string> diagnostic_archive_name(std::string_view id) {
  if (!std::all_of(id.begin(), id.end(), is_archive_name_byte)) {
    return std::unexpected(std::string(kInvalidFilenameCharacters));
  }
  std::string name = fmt::format("post-game-{}.zip", id);
  if (name.size() > kLongestArchiveName) return std::unexpected(std::string(kFilenameTooLong));
  return name;
}

std::expected<std::string, std::string> diagnostic_bundles_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const std::string base = std::string(base_url) + "/";
  const auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) {
    // The URL standard's reason where it has one: Boost.URL's are parser states.
    const auto standard = util::check_url(base);
    return std::unexpected("diagnostic upload URL: " + (standard ? parsed.error().message() : standard.error()));
  }
  boost::urls::url grant_url;
  const auto reference = boost::urls::parse_relative_ref("v1/diagnostic-bundles");
  if (const auto resolved = boost::urls::resolve(*parsed, *reference, grant_url); !resolved) {
    return std::unexpected("diagnostic upload URL: " + resolved.error().message());
  }
  return std::string(grant_url.buffer());
}

std::expected<void, std::string> validate_diagnostic_upload_url(std::string_view upload_url,
                                                                std::string_view storage_host) {
  const auto refused = std::unexpected(std::string(kInvalidUploadUrl));
  const auto parsed = boost::urls::parse_absolute_uri(upload_url);
  // User information would reach the request as an Authorization header of its own.
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || !parsed->has_authority() ||
      parsed->has_userinfo() || parsed->host_type() != boost::urls::host_type::name) {
    return refused;
  }
  const std::string host = util::ascii_lower(parsed->encoded_host());
  // Percent escapes and other scripts are refused rather than decoded: the check must
  // read the host exactly as the request will.
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && c != '%';
      })) {
    return refused;
  }
  const bool same = host == storage_host;
  const bool below = host.size() > storage_host.size() && host.ends_with(storage_host) &&
                     host[host.size() - storage_host.size() - 1] == '.';
  if (!same && !below) return refused;
  return {};
}

boost::asio::awaitable<void> upload_diagnostic_bundle(state::TrafficSessionSnapshotRef session,
                                                      std::filesystem::path log_dir,
                                                      std::shared_ptr<state::ClientCoreState> state,
                                                      std::shared_ptr<const tls::HttpClient> client,
                                                      rt::CancellationToken cancel, std::string storage_host) {
  const state::StateClock& clock = state->clock();
  if (cancel.is_cancelled()) co_return;
  auto delay = co_await (cancel.cancelled() || clock.sleep_until(clock.now() + kUploadDelay));
  if (delay.index() == 0) co_return;

  const std::string id(util::trim_white_space(session->traffic_session_id()));
  if (id.empty() || session->ended_at_ms() == 0) {
    TOLV_WARN(kDiagnosticsTarget, "automatic diagnostic session window unavailable");
    co_return;
  }
  const DiagnosticLogWindow window = diagnostic_log_window(*session, clock.wall_now());
  auto archive_name = diagnostic_archive_name(id);
  if (!archive_name) {
    log_failure(id, archive_name.error());
    co_return;
  }
  TOLV_INFO(kDiagnosticsTarget, "automatic diagnostic upload started", {{"traffic_session_id", id}});

  auto building = rt::spawn_blocking("automatic diagnostic bundle",
                                     [log_dir, window, name = *archive_name] {
                                       // Found as the service finds its folders: the same ones.
                                       const UserPaths user_paths =
                                           UserPaths::from_environment(platform::process_environment(), log_dir);
                                       return build_diagnostic_bundle(log_dir, window, name, user_paths);
                                     });
  auto built = co_await std::move(building);
  if (!built) {
    log_failure(id, built.error().reason);
    co_return;
  }
  if (!*built) {
    log_failure(id, built->error());
    co_return;
  }
  DiagnosticBundle bundle = std::move(**built);

  auto uploading = request_and_upload(bundle, *state, *client, storage_host);
  const Outcome outcome = co_await std::move(uploading);

  auto removing = rt::spawn_blocking("automatic diagnostic cleanup",
                                     [folder = std::move(bundle.folder)]() mutable { return folder.remove(); });
  auto removed = co_await std::move(removing);
  if (!removed) {
    TOLV_WARN(kDiagnosticsTarget, "automatic diagnostic cleanup failed",
              {{"traffic_session_id", id}, {"error", "background task failed"}});
  } else if (!*removed) {
    TOLV_WARN(kDiagnosticsTarget, "automatic diagnostic cleanup failed",
              {{"traffic_session_id", id}, {"error", removed->error()}});
  }

  if (outcome) {
    TOLV_INFO(kDiagnosticsTarget, "automatic diagnostic upload completed",
              {{"traffic_session_id", id}, {"upload_id", *outcome}});
  } else {
    log_failure(id, outcome.error());
  }
}

}  // namespace tolv::automatic_diagnostics
