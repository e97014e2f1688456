#pragma once
// The desktop-messaging task: one synchronization pass at start, on every identity,
// preference or state change and on a per-device interval; a pass whose inputs changed is
// abandoned, a rejected token forces one refresh and the next pass waits a back-off (1 s
// doubling while tokens are refused), and campaign toasts are cleared when the user or
// the preference changes and when the task ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "desktop_messaging/config.hpp"
#include "desktop_messaging/deactivation/deactivation.hpp"
#include "desktop_messaging/journal.hpp"
#include "desktop_messaging/requests.hpp"
#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::desktop_messaging {

class CampaignNotifications;
class NotificationPreferences;

inline constexpr std::string_view kWorkerLogTarget = "tolv_service::desktop_messaging::worker";
inline constexpr std::string_view kAuthenticationUnavailable = "desktop messaging authentication unavailable";
inline constexpr std::string_view kOptOutReceiptUnavailable = "desktop messaging opt out receipt unavailable";
// The wait before the pass after a rejected token, doubling while rejections go on
// (at most the poll period).
inline constexpr std::chrono::milliseconds kFirstRejectionBackoff{1000};

// Everything the task and its passes share.
struct MessagingTaskContext {
  DesktopMessagingConfig config;
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<desktop_auth::DesktopAuth> auth;
  std::shared_ptr<NotificationPreferences> preferences;
  DeactivationStore deactivation_store;
  std::shared_ptr<CampaignNotifications> notifier;
  // Null: a client of its own for each pass. Tests shorten the request time-out.
  std::shared_ptr<const tls::HttpClient> http{};
  std::chrono::milliseconds request_timeout = kMessagingRequestTimeout;
};

// The last registration the control plane accepted.
struct RegistrationSnapshot {
  std::string user_id;
  std::string locale;
  std::string app_version;
  bool enabled = false;
  std::uint64_t identity_generation = 0;
  api::v1::DesktopMessagingRegistration registration;
};

// The identity a pass works for, read at the start of its iteration.
struct PassIdentity {
  desktop_auth::DesktopIdentity identity;
  std::uint64_t generation = 0;
};

// 300 s less the client instance id mod 31: 270 to 300 s, fixed per device.
[[nodiscard]] std::chrono::seconds messaging_poll_period(std::uint64_t client_instance_id);

[[nodiscard]] boost::asio::awaitable<MessagingResult> synchronize_desktop_messaging(
    const MessagingTaskContext& context, DeliveryJournal& journal, const PassIdentity& identity,
    std::optional<RegistrationSnapshot>& last_registration);

// Clears the campaign toasts, creates the journal's folder and opens it; none after the
// WARN "airship disabled". A file SQLite finds damaged is kept aside and replaced.
[[nodiscard]] std::unique_ptr<DeliveryJournal> open_delivery_journal(const DesktopMessagingConfig& config,
                                                                     CampaignNotifications& notifier);

[[nodiscard]] boost::asio::awaitable<void> run_desktop_messaging_worker(MessagingTaskContext context,
                                                                        rt::CancellationToken shutdown);

// Hands the deactivation store and the sign-out's removal to desktop authentication and
// starts the task. `notifier`: the desktop's toasts when null.
[[nodiscard]] rt::JoinHandle<void> spawn_desktop_messaging(const boost::asio::any_io_executor& ex,
                                                           DesktopMessagingConfig config,
                                                           std::shared_ptr<state::ClientCoreState> state,
                                                           std::shared_ptr<desktop_auth::DesktopAuth> auth,
                                                           std::shared_ptr<NotificationPreferences> preferences,
                                                           rt::CancellationToken shutdown,
                                                           std::shared_ptr<CampaignNotifications> notifier = nullptr);

// The sign-out side desktop authentication calls: the deactivation store and the removal.
class SqliteMessagingDeactivation final : public MessagingDeactivation {
 public:
  explicit SqliteMessagingDeactivation(std::shared_ptr<const tls::HttpClient> http = nullptr,
                                       std::chrono::milliseconds request_timeout = kMessagingRequestTimeout)
      : http_(std::move(http)), request_timeout_(request_timeout) {}

  std::expected<PendingDeactivation, std::string> record_pending_deactivation(const DeactivationStore& store,
                                                                              std::string_view user_id,
                                                                              std::string_view device) override;
  std::expected<std::optional<PendingDeactivation>, std::string> take_owner_deactivation(
      const DeactivationStore& store, std::string_view device) override;
  std::expected<void, std::string> queue_owner_deactivation(const DeactivationStore& store, std::string_view user_id,
                                                            std::string_view device) override;
  std::expected<void, std::string> clear_pending_deactivation(const DeactivationStore& store, std::string_view user_id,
                                                              std::string_view device,
                                                              std::string_view receipt) override;
  boost::asio::awaitable<std::expected<void, std::string>> delete_messaging_registration(
      desktop_auth::DesktopAccessToken token, std::uint64_t client_instance_id,
      std::shared_ptr<rt::Mutex> operation_lock) override;

 private:
  std::shared_ptr<const tls::HttpClient> http_;
  std::chrono::milliseconds request_timeout_;
};

}  // namespace tolv::desktop_messaging
