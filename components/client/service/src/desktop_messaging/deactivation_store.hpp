#pragma once
// The deactivation store ("deactivations.sqlite" beside the journal): who owns this
// device's push registration, and which removals are still to be confirmed, each named
// by a receipt. Every operation opens the file, runs its statement or transaction and
// closes it again, one at a time in this process; the only error is "desktop deactivation
// storage unavailable". A damaged file is kept aside and made anew, and the operation
// that found it runs on the fresh file (sqlite::DatabaseFile).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_messaging/deactivation/deactivation.hpp"
#include "sqlite/database_file.hpp"

namespace tolv::desktop_messaging {

using StoreResult = std::expected<void, std::string>;

// Creates the folder, opens (creating) the file and its tables; a damaged file is kept
// aside first. An error with damage (sqlite::is_damage): it could not be moved.
[[nodiscard]] sqlite::Result<sqlite::DatabaseFile<>> open_deactivation_store(const DeactivationStore& store);

// A new receipt for `user_id` on `device` (replacing an older one).
[[nodiscard]] std::expected<std::string, std::string> record_pending_deactivation(const DeactivationStore& store,
                                                                                  std::string_view user_id,
                                                                                  std::string_view device);
// The same for the device's recorded owner, in one write transaction; none without owner.
[[nodiscard]] std::expected<std::optional<PendingDeactivation>, std::string> take_owner_deactivation(
    const DeactivationStore& store, std::string_view device);
// A removal for the device's owner when that is another user with none pending yet.
[[nodiscard]] StoreResult queue_owner_deactivation(const DeactivationStore& store, std::string_view user_id,
                                                   std::string_view device);
[[nodiscard]] StoreResult set_messaging_owner(const DeactivationStore& store, std::string_view user_id,
                                              std::string_view device);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> pending_deactivation_receipt(
    const DeactivationStore& store, std::string_view user_id, std::string_view device);
// Deletes the record only while it still carries `receipt`.
[[nodiscard]] StoreResult clear_pending_deactivation(const DeactivationStore& store, std::string_view user_id,
                                                     std::string_view device, std::string_view receipt);

}  // namespace tolv::desktop_messaging
