#pragma once
// Settings taken from the environment rather than the command line: the product
// brand and its file-name-safe slug, the desktop version and the identity under which
// desktop notifications are shown.

#include <optional>
#include <string>
#include <string_view>

namespace tolv::util {

inline constexpr std::string_view kDefaultProductBrand = "TOLV";
inline constexpr std::string_view kDefaultProductSlug = "tolv";
inline constexpr std::string_view kDefaultDesktopVersion = "0.1.0";
inline constexpr std::string_view kDefaultNotificationAppId = "lumisk.desktop";

// Computed once, on first use, from VITE_PRODUCT_BRAND / CORVAN_DESKTOP_VERSION; later
// changes of the environment have no effect. Safe from any thread.
[[nodiscard]] const std::string& product_brand();
[[nodiscard]] const std::string& product_slug();
[[nodiscard]] const std::string& desktop_version();

// Read on every call: the trimmed option when it is not blank, else by CORVAN_ENV.
[[nodiscard]] std::string resolve_notification_app_id(std::optional<std::string_view> option);
// The trimmed option without a trailing "-local" / "-dev", else the product brand.
[[nodiscard]] std::string resolve_notification_product_name(std::optional<std::string_view> option);

// The rules behind the functions above, on given variable values (nullopt: unset).
[[nodiscard]] std::string brand_from(std::optional<std::string_view> vite_product_brand);
[[nodiscard]] std::string slug_from(std::optional<std::string_view> vite_product_brand);
[[nodiscard]] std::string desktop_version_from(std::optional<std::string_view> corvan_desktop_version);
[[nodiscard]] std::string notification_app_id_from(std::optional<std::string_view> option,
                                                   std::optional<std::string_view> corvan_env);
[[nodiscard]] std::string notification_product_name_from(std::optional<std::string_view> option,
                                                         std::string_view brand);

}  // namespace tolv::util
