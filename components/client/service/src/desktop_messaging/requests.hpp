#pragma once
// Every desktop-messaging call to the control plane: the per-pass HTTP bundle, the one
// execution routine (mutations in a task of their own under the operation lock, reads
// inline), and the four requests built on it. Failures are the texts below; callers
// compare "desktop messaging authentication rejected" literally.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/tokens/access_token.hpp"
#include "rt/mutex.hpp"
#include "tls/http_client.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::desktop_auth {
class DesktopAuth;
}

namespace tolv::desktop_messaging {

class NotificationPreferences;

inline constexpr std::string_view kRequestFailed = "desktop messaging request failed";
inline constexpr std::string_view kAuthenticationRejected = "desktop messaging authentication rejected";
inline constexpr std::string_view kRequestRejected = "desktop messaging request rejected";
inline constexpr std::string_view kResponseExceedsLimit = "desktop messaging response exceeds limit";
inline constexpr std::string_view kResponseFailed = "desktop messaging response failed";
inline constexpr std::string_view kInvalidResponse = "invalid desktop messaging response";
inline constexpr std::string_view kMutationUnavailable = "desktop messaging mutation unavailable";
inline constexpr std::string_view kOperationSuperseded = "desktop messaging operation superseded";
inline constexpr std::string_view kRegistrationMissing = "desktop messaging registration missing";
inline constexpr std::string_view kRegistrationScopeMismatch = "desktop messaging registration scope mismatch";
inline constexpr std::string_view kHttpUnavailable = "desktop messaging http unavailable";

inline constexpr std::size_t kMaxResponseBytes = 524'288;
inline constexpr std::chrono::milliseconds kMessagingRequestTimeout{5000};

inline constexpr std::string_view kRegistrationPath = "/v1/client/messaging/registration";
inline constexpr std::string_view kDeliveriesPath = "/v1/client/messaging/deliveries?limit=50";
inline constexpr std::string_view kAcknowledgePath = "/v1/client/messaging/deliveries:acknowledge";

using MessagingResult = std::expected<void, std::string>;

// Built for each pass and each sign-out removal.
struct MessagingHttpClient {
  std::string access_token;  // a credential: never logged
  std::uint64_t expires_at = 0;
  std::string base_url;
  std::string instance_id;  // device_id
  std::string locale;
  std::shared_ptr<const tls::HttpClient> http;
  std::shared_ptr<rt::Mutex> operation_lock;
  std::chrono::milliseconds timeout = kMessagingRequestTimeout;
};

// Error: "desktop messaging http unavailable". `http`: a client of its own when null.
[[nodiscard]] std::expected<MessagingHttpClient, std::string> desktop_messaging_http_client(
    const desktop_auth::DesktopAccessToken& token, std::uint64_t client_instance_id,
    std::shared_ptr<rt::Mutex> operation_lock, std::shared_ptr<const tls::HttpClient> http = nullptr);

// Base URL without its trailing "/", then `path`; the common headers with the Bearer
// token, then a fresh X-Corvan-Client-Request-ID.
[[nodiscard]] tls::HttpRequest build_messaging_request(const MessagingHttpClient& client, tls::HttpMethod method,
                                                       std::string_view path, std::string body = {});

// Sends and reads the answer body within the size limit: the body or an error text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> send_messaging_request(
    std::shared_ptr<const tls::HttpClient> http, tls::HttpRequest request);

// Locks outside the task's budget: a long-running caller takes it without yielding first.
[[nodiscard]] boost::asio::awaitable<rt::Mutex::Guard> acquire_operation_lock(rt::Mutex& operation_lock);

// A check a mutation runs once it holds the lock: none to go on, or why not.
using MutationCheck = std::function<std::optional<std::string>()>;

// PUT and DELETE run in a spawned task owning the guard (taken here when none is given)
// that finishes even when the caller stops waiting; GET and POST run inline, unlocked.
// The answer body is given to `decode`, whose failure is "invalid desktop messaging response".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> execute_messaging_request(
    const MessagingHttpClient& client, tls::HttpRequest request, std::optional<rt::Mutex::Guard> guard,
    MutationCheck check = {});

// What the pass registers.
struct RegistrationRequest {
  std::string project;
  bool enabled = false;
  std::string app_version;
  std::string locale;
  std::string environment;
  friend bool operator==(const RegistrationRequest&, const RegistrationRequest&) = default;
};

// Who the upsert is for; it is dropped when this no longer holds once the lock is held.
struct ExpectedIdentity {
  std::string user_id;
  std::uint64_t identity_generation = 0;
  std::uint64_t preference_generation = 0;
};

[[nodiscard]] boost::asio::awaitable<std::expected<api::v1::DesktopMessagingRegistration, std::string>>
upsert_messaging_registration(const MessagingHttpClient& client, RegistrationRequest request,
                              std::shared_ptr<desktop_auth::DesktopAuth> auth,
                              std::shared_ptr<NotificationPreferences> preferences, ExpectedIdentity expected);

[[nodiscard]] boost::asio::awaitable<MessagingResult> delete_messaging_registration(const MessagingHttpClient& client);

[[nodiscard]] boost::asio::awaitable<std::expected<api::v1::ListDesktopMessagingDeliveriesResponse, std::string>>
fetch_messaging_deliveries(const MessagingHttpClient& client);

[[nodiscard]] boost::asio::awaitable<MessagingResult> acknowledge_messaging_deliveries(
    const MessagingHttpClient& client, const api::v1::AcknowledgeDesktopMessagingDeliveriesRequest& acknowledgements);

}  // namespace tolv::desktop_messaging
