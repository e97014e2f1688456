/*
 * Connects desktop authentication to telemetry. It hands out subscriptions to the authentication
 * status watch and reduces a status to a user id in one of two ways: validated as a telemetry
 * identifier, or only trimmed and non-blank.
 */
#include "session_telemetry/desktop_status.hpp"

#include <memory>

#include "session_telemetry/telemetry_ids.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_telemetry {

SubscribeDesktopAuthStatus desktop_auth_status() {
  return [](desktop_auth::DesktopAuth& auth) { return desktop_auth::subscribe_desktop_auth_status(auth); };
}

std::optional<std::string> telemetry_user_id(const DesktopAuthStatus& status) {
  if (!status.signed_in) return std::nullopt;
  // A signed-in status whose id the validator refuses also gives none, so callers cannot tell it
  // apart from being signed out.
  auto id = valid_telemetry_identifier(status.user_id);
  if (!id) return std::nullopt;
  return std::string(*id);
}

std::optional<std::string> signed_in_user_id(const DesktopAuthStatus& status) {
  if (!status.signed_in) return std::nullopt;
  const std::string_view id = util::trim_white_space(status.user_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace tolv::session_telemetry
