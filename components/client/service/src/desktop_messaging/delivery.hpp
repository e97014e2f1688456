#pragma once
// One delivery step of a pass: fetch up to ten pages of campaign deliveries, decide each
// one through the journal (shown at most once), show it or not, and acknowledge the
// outcomes. The identity is checked before every delivery and before the
// acknowledgement; work for a user who left is dropped unsent.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop_messaging/journal.hpp"
#include "desktop_messaging/requests.hpp"
#include "rt/clock.hpp"

namespace tolv::desktop_auth {
class DesktopAuth;
}
namespace tolv::state {
class ClientCoreState;
}

namespace tolv::desktop_messaging {

class CampaignNotifications;
class NotificationPreferences;

inline constexpr std::string_view kBatchExceedsLimit = "desktop messaging batch exceeds limit";
inline constexpr std::string_view kJournalUnavailable = "desktop messaging journal unavailable";
inline constexpr int kDeliveryPageLimit = 50;
inline constexpr int kMaxDeliveryPages = 10;

// What the step checks each delivery against; the key is present only while the pass's
// user is still the signed-in one under the same identity generation.
struct DeliveryContext {
  std::string project;
  std::optional<DeliveryKey> journal_key;
  rt::Clock::WallInstant now;
  bool preferences_stored = false;
  bool notifications_enabled = false;
  bool traffic_session_active = false;
};

enum class DeliveryDisposition { kSkip, kSuppress, kDisplay };

struct DeliverySources {
  std::shared_ptr<desktop_auth::DesktopAuth> auth;
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<NotificationPreferences> preferences;
  std::string user_id;
  std::uint64_t identity_generation = 0;
  std::uint64_t preference_generation = 0;
  std::string project;
};

[[nodiscard]] boost::asio::awaitable<DeliveryContext> capture_delivery_context(const DeliverySources& sources,
                                                                               const DeliveryKey& key);

[[nodiscard]] DeliveryDisposition classify_delivery(const DeliveryKey& key,
                                                    const api::v1::DesktopNotificationDelivery& delivery,
                                                    const DeliveryContext& context);

[[nodiscard]] boost::asio::awaitable<MessagingResult> sync_messaging_deliveries(const MessagingHttpClient& client,
                                                                                DeliveryJournal& journal,
                                                                                const DeliveryKey& key,
                                                                                CampaignNotifications& notifier,
                                                                                const DeliverySources& sources);

}  // namespace tolv::desktop_messaging
