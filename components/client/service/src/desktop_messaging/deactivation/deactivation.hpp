#pragma once

// What the desktop sign-in asks of desktop messaging when a user signs out or
// another user signs in: record the outgoing user's push registration as
// pending removal in the deactivation store ("deactivations.sqlite"), remove
// the registration at the control plane, and clear the pending record once
// that succeeded. Desktop messaging implements it and hands it to
// `DesktopAuth` together with its store when it starts; until then the
// sign-out deactivates nothing.
//
// Every store operation opens the database, runs its statements and closes it
// again (a synchronous call); its only error is "desktop deactivation storage
// unavailable".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/tokens/access_token.hpp"

namespace tolv::rt {
class Mutex;
}

namespace tolv::desktop_messaging {

inline constexpr std::string_view kDeactivationStorageUnavailable = "desktop deactivation storage unavailable";

// Where pending removals are recorded: the path of "deactivations.sqlite" and the
// messaging scope (environment ":" project app key) that keys every record.
struct DeactivationStore {
  std::filesystem::path path;
  std::string messaging_scope;

  friend bool operator==(const DeactivationStore&, const DeactivationStore&) = default;
};

// A removal recorded as pending: whose registration, and the receipt naming the record.
struct PendingDeactivation {
  std::string user_id;
  std::string receipt;
};

class MessagingDeactivation {
 public:
  virtual ~MessagingDeactivation() = default;

  // A pending removal of `user_id`'s registration on `device` with a new receipt; an
  // older record for the same user and device gets the new receipt.
  [[nodiscard]] virtual std::expected<PendingDeactivation, std::string> record_pending_deactivation(
      const DeactivationStore& store, std::string_view user_id, std::string_view device) = 0;
  // The same for the user recorded as `device`'s messaging owner; none without one.
  [[nodiscard]] virtual std::expected<std::optional<PendingDeactivation>, std::string> take_owner_deactivation(
      const DeactivationStore& store, std::string_view device) = 0;
  // A pending removal for `device`'s recorded owner when that owner is not `user_id`
  // and has none pending yet.
  [[nodiscard]] virtual std::expected<void, std::string> queue_owner_deactivation(const DeactivationStore& store,
                                                                                  std::string_view user_id,
                                                                                  std::string_view device) = 0;
  // Removes the record of `user_id` on `device` when it still carries `receipt`.
  [[nodiscard]] virtual std::expected<void, std::string> clear_pending_deactivation(const DeactivationStore& store,
                                                                                    std::string_view user_id,
                                                                                    std::string_view device,
                                                                                    std::string_view receipt) = 0;

  // Builds the messaging HTTP client from `token`, the client instance id and the
  // operation lock, and sends the removal of this device's registration with it
  // (DELETE "/v1/client/messaging/registration" under `operation_lock`). The caller
  // bounds the wait and may abandon it at any await.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> delete_messaging_registration(
      desktop_auth::DesktopAccessToken token, std::uint64_t client_instance_id,
      std::shared_ptr<rt::Mutex> operation_lock) = 0;
};

}  // namespace tolv::desktop_messaging
