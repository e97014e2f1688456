/*
 * Stores the desktop-notification choice in one registry value under the given key. The read asks
 * only for a DWORD or QWORD, rebuilds the number from its little-endian bytes, and decodes it by
 * size: the older 4-byte form holds 0 or 1, and the 8-byte form holds generation * 2 + enabled.
 * The write always leaves an 8-byte QWORD, so any older DWORD is replaced. Registry failures
 * become text, with the OS message where an error code is present.
 */
#include "startup_preferences/notification_preference.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"

namespace tolv::startup_preferences {
namespace {

std::string registry_failure(const platform::PlatformError& error) {
  // Without an error code there is no OS text, so the error's own display text is used.
  if (!error.code) return fmt::format("notification registry operation failed: {}", error.display());
  return notification_registry_result(error.code).error();
}

std::uint64_t little_endian(const std::vector<std::uint8_t>& data) {
  std::uint64_t value = 0;
  // Reads from the last byte down. For example, {0x01, 0x02} gives 0x0201, and {5, 0, 0, 0, 0, 0,
  // 0, 0} gives 5.
  for (std::size_t i = data.size(); i-- > 0;) value = (value << 8) | data[i];
  return value;
}

}  // namespace

Outcome<void> notification_registry_result(const std::error_code& status) {
  if (!status) return {};
  return std::unexpected(fmt::format("notification registry operation failed: {}",
                                     platform::PlatformError{{}, status}.os_text()));
}

Outcome<std::optional<StoredNotificationPreference>> RegistryNotificationPreferenceStore::read_notification_preference()
    const {
  auto value = registry_.get_value(key_path_, kDesktopNotificationsValue,
                                   platform::RegistryTypes::kDword | platform::RegistryTypes::kQword);
  if (!value) {
    // A missing key or value is "no preference", not an error.
    if (platform::is_registry_not_found(value.error().code)) return std::optional<StoredNotificationPreference>();
    return std::unexpected(registry_failure(value.error()));
  }
  const std::uint64_t number = little_endian(value->data);
  // The decoding is chosen by byte count, not by the stored type name.
  switch (value->data.size()) {
    case 4:
      // Of the 4-byte values only 0 and 1 mean anything; 2 or 0xffffffff fall through to
      // "invalid".
      if (number == 0) return StoredNotificationPreference{1, false};
      if (number == 1) return StoredNotificationPreference{0, true};
      break;
    case 8:
      // For example, 5 is binary 101, giving generation 2, enabled.
      return StoredNotificationPreference{number >> 1, (number & 1) != 0};
    default:
      break;
  }
  return std::unexpected(std::string("invalid notification preference value"));
}

Outcome<void> RegistryNotificationPreferenceStore::write_notification_preference(std::uint64_t generation,
                                                                                 bool enabled) const {
  auto key = registry_.create_key(key_path_);
  if (!key) return std::unexpected(registry_failure(key.error()));
  // The shift drops the generation's top bit, hence the caller's 2^63 - 1 limit. For example,
  // generation 3, disabled, gives 6.
  const std::uint64_t number = (generation << 1) | (enabled ? 1 : 0);
  std::vector<std::uint8_t> data(8);
  // Lowest byte first, the same order `little_endian` reads back.
  for (std::size_t i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(number >> (8 * i));
  auto set = key->set_value(kDesktopNotificationsValue, platform::RegistryType::kQword, data);
  if (!set) return std::unexpected(registry_failure(set.error()));
  return {};
}

}  // namespace tolv::startup_preferences
