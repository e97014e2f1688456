/*
 * Builds, sends and decodes the desktop messaging calls to the control plane, turning every
 * failure into one of the fixed error texts from the header. Each public request assembles its
 * request with build_messaging_request, hands it to execute_messaging_request and then decodes the
 * JSON answer. GET and POST go straight to send_messaging_request. PUT and DELETE first take the
 * shared operation lock, then run in a spawned task that owns the guard, runs an optional check,
 * sends, and releases the lock once the answer is read. The upsert adds a check that the user and
 * preference the caller expected still hold once the lock is held.
 */
#include "desktop_messaging/requests.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/string_generator.hpp>

#include "control_plane/api/api_request.hpp"
#include "desktop_auth/desktop_auth.hpp"
#include "desktop_messaging/config.hpp"
#include "desktop_messaging/notification_preferences.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "rt/spawn.hpp"
#include "util/uuid.hpp"

namespace tolv::desktop_messaging {
namespace {

namespace asio = boost::asio;

// Copies the constant text into an owned string, so every error value carries one of the header's
// texts verbatim.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Only PUT and DELETE take the operation lock; POST acknowledgements run inline like reads.
bool is_mutation(tls::HttpMethod method) { return method == tls::HttpMethod::Put || method == tls::HttpMethod::Delete; }

// Every argument is taken by value so the spawned task borrows nothing from the caller's frame,
// and the moved-in guard keeps the lock held for as long as the task runs.
asio::awaitable<std::expected<std::string, std::string>> run_mutation(std::shared_ptr<const tls::HttpClient> http,
                                                                      tls::HttpRequest request, rt::Mutex::Guard guard,
                                                                      MutationCheck check) {
  if (check) {
    // The check runs only after the lock is held, so it sees any state change made while this
    // mutation was queued; a returned text ends the task with nothing sent.
    if (auto stale = check()) co_return std::unexpected(std::move(*stale));
  }
  auto body = co_await send_messaging_request(std::move(http), std::move(request));
  // Lets the next queued mutation go ahead as soon as the answer has been read, before the body
  // travels back through the join.
  guard.unlock();
  co_return body;
}

bool is_uuid(const std::string& text) {
  // string_generator also accepts braced and unhyphenated forms; requiring 36 characters keeps
  // only the hyphenated form, so a 32-character bare form or a 38-character braced form is
  // rejected.
  if (text.size() != 36) return false;
  try {
    (void)boost::uuids::string_generator()(text);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

std::expected<MessagingHttpClient, std::string> desktop_messaging_http_client(
    const desktop_auth::DesktopAccessToken& token, std::uint64_t client_instance_id,
    std::shared_ptr<rt::Mutex> operation_lock, std::shared_ptr<const tls::HttpClient> http) {
  // With no shared client given, one is built here, and a construction failure becomes
  // kHttpUnavailable instead of an exception.
  if (!http) {
    try {
      // Redirects are never followed by this client.
      http = tls::new_http_client();
    } catch (const std::runtime_error&) {
      return fail(kHttpUnavailable);
    }
  }
  // timeout keeps its default; instance_id is the device id derived from the numeric instance, not
  // the number itself.
  return MessagingHttpClient{.access_token = token.access_token,
                             .expires_at = token.expires_at_unix_seconds,
                             .base_url = token.api_base_url,
                             .instance_id = desktop_auth::device_id(client_instance_id),
                             .locale = user_default_locale(),
                             .http = std::move(http),
                             .operation_lock = std::move(operation_lock)};
}

tls::HttpRequest build_messaging_request(const MessagingHttpClient& client, tls::HttpMethod method,
                                         std::string_view path, std::string body) {
  std::string_view base = client.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  tls::HttpRequest request;
  request.method = method;
  request.url = std::string(base) + std::string(path);
  control_plane::apply_api_client_headers(
      request, state::ApiSession::bearer(client.base_url, client.access_token, client.expires_at),
      client.instance_id);
  // A new id is generated per built request, so two requests built from the same client carry
  // different ids.
  request.headers.push_back({std::string(control_plane::kClientRequestIdHeader), util::new_uuid_v4()});
  // PUT and POST always get a JSON Content-Type and body, even an empty one; a DELETE or GET with
  // no body gets neither.
  if (!body.empty() || method == tls::HttpMethod::Put || method == tls::HttpMethod::Post) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
  }
  request.timeout = client.timeout;
  // The HTTP client enforces this cap; going past it surfaces later as is_body_too_large when the
  // body is taken.
  request.max_body_bytes = kMaxResponseBytes;
  return request;
}

asio::awaitable<std::expected<std::string, std::string>> send_messaging_request(
    std::shared_ptr<const tls::HttpClient> http, tls::HttpRequest request) {
  auto sent = co_await http->send(std::move(request));
  // A failed send, such as a timeout or a refused connection, carries no status and maps to
  // kRequestFailed.
  if (!sent) co_return fail(kRequestFailed);
  // Any status outside 200–299, redirects included, is a rejection; only 401 gets its own text,
  // which callers compare literally.
  if (sent->status < 200 || sent->status > 299) {
    co_return fail(sent->status == 401 ? kAuthenticationRejected : kRequestRejected);
  }
  auto body = sent->take_body();
  // The body is read only after the status passes; exceeding the cap and any other read failure,
  // such as a connection cut mid-body, get different texts.
  if (!body) co_return fail(body.error().is_body_too_large() ? kResponseExceedsLimit : kResponseFailed);
  co_return std::move(*body);
}

asio::awaitable<rt::Mutex::Guard> acquire_operation_lock(rt::Mutex& operation_lock) {
  co_return co_await operation_lock.lock();
}

asio::awaitable<std::expected<std::string, std::string>> execute_messaging_request(
    const MessagingHttpClient& client, tls::HttpRequest request, std::optional<rt::Mutex::Guard> guard,
    MutationCheck check) {
  // Reads never touch the lock, so they proceed even while a mutation holds it.
  if (!is_mutation(request.method)) co_return co_await send_messaging_request(client.http, std::move(request));
  // A guard the caller already holds is reused; otherwise this waits for the lock before spawning.
  if (!guard) guard.emplace(co_await acquire_operation_lock(*client.operation_lock));
  const auto ex = co_await asio::this_coro::executor;
  // Owns all it uses: a caller that stops waiting leaves it to finish, lock held.
  auto task = rt::spawn(ex, "desktop messaging mutation",
                        run_mutation(client.http, std::move(request), std::move(*guard), std::move(check)));
  // If the caller stops awaiting here, the spawned task still finishes; a join that yields no
  // value becomes kMutationUnavailable.
  auto joined = co_await task.join();
  if (!joined) co_return fail(kMutationUnavailable);
  co_return std::move(*joined);
}

asio::awaitable<std::expected<api::v1::DesktopMessagingRegistration, std::string>> upsert_messaging_registration(
    const MessagingHttpClient& client, RegistrationRequest registration, std::shared_ptr<desktop_auth::DesktopAuth> auth,
    std::shared_ptr<NotificationPreferences> preferences, ExpectedIdentity expected) {
  api::v1::UpsertDesktopMessagingRegistrationRequest message;
  message.set_project(registration.project);
  message.set_enabled(registration.enabled);
  message.set_app_version(registration.app_version);
  message.set_locale(registration.locale);
  message.set_environment(registration.environment);
  std::string body;
  proto_json::serialize_upsert_desktop_messaging_registration_request(message, body);
  auto request = build_messaging_request(client, tls::HttpMethod::Put, kRegistrationPath, std::move(body));

  const bool enabled = registration.enabled;
  // Captures shared pointers and copies, so the check stays valid inside the spawned task after
  // this frame is gone.
  MutationCheck current = [auth, preferences, expected, enabled]() -> std::optional<std::string> {
    const desktop_auth::DesktopIdentity identity = auth->messaging_watch().borrow();
    // The identity must still be signed in, have the same user id and an unchanged identity
    // generation; any sign-out or re-sign-in in between makes this false.
    const bool same_user = identity.signed_in && identity.user_id == expected.user_id &&
                           auth->identity_generation().load(std::memory_order_acquire) == expected.identity_generation;
    bool preference_holds = true;
    // Only an enabling upsert needs the preference stored, enabled and at the expected generation;
    // an opt-out (enabled false) skips this, so it goes out whatever the preference says.
    if (same_user && enabled) {
      const auto snapshot = notification_preferences_snapshot(*preferences);
      preference_holds = snapshot && snapshot->stored && snapshot->enabled &&
                         snapshot->generation == expected.preference_generation;
    }
    if (!same_user || !preference_holds) return std::string(kOperationSuperseded);
    return std::nullopt;
  };
  auto answer = co_await execute_messaging_request(client, std::move(request), std::nullopt, std::move(current));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = proto_json::decode_upsert_desktop_messaging_registration_response(*answer);
  if (!decoded) co_return fail(kInvalidResponse);
  if (!decoded->has_registration()) co_return fail(kRegistrationMissing);
  const auto& answered = decoded->registration();
  // The answer must name the requested project and this device id, and its user id must be a
  // hyphenated UUID; the user id is not compared with the expected one.
  if (answered.project() != registration.project || answered.client_instance_id() != client.instance_id ||
      !is_uuid(answered.user_id())) {
    co_return fail(kRegistrationScopeMismatch);
  }
  co_return answered;
}

asio::awaitable<MessagingResult> delete_messaging_registration(const MessagingHttpClient& client) {
  auto request = build_messaging_request(client, tls::HttpMethod::Delete, kRegistrationPath);
  auto answer = co_await execute_messaging_request(client, std::move(request), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The DELETE answer must still decode; an empty body fails here even though the status was 2xx.
  if (!proto_json::decode_delete_desktop_messaging_registration_response(*answer)) co_return fail(kInvalidResponse);
  co_return MessagingResult();
}

asio::awaitable<std::expected<api::v1::ListDesktopMessagingDeliveriesResponse, std::string>>
fetch_messaging_deliveries(const MessagingHttpClient& client) {
  auto answer = co_await execute_messaging_request(
      client, build_messaging_request(client, tls::HttpMethod::Get, kDeliveriesPath), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = proto_json::decode_list_desktop_messaging_deliveries_response(*answer);
  if (!decoded) co_return fail(kInvalidResponse);
  co_return std::move(*decoded);
}

asio::awaitable<MessagingResult> acknowledge_messaging_deliveries(
    const MessagingHttpClient& client, const api::v1::AcknowledgeDesktopMessagingDeliveriesRequest& acknowledgements) {
  std::string body;
  // A serialization failure is reported with kInvalidResponse and nothing is sent.
  if (!proto_json::serialize_acknowledge_desktop_messaging_deliveries_request(acknowledgements, body)) {
    co_return fail(kInvalidResponse);
  }
  auto answer = co_await execute_messaging_request(
      client, build_messaging_request(client, tls::HttpMethod::Post, kAcknowledgePath, std::move(body)), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!proto_json::decode_acknowledge_desktop_messaging_deliveries_response(*answer)) co_return fail(kInvalidResponse);
  co_return MessagingResult();
}

}  // namespace tolv::desktop_messaging
