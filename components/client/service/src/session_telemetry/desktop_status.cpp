#include "session_telemetry/desktop_status.hpp"

#include <memory>

#include "session_telemetry/telemetry_ids.hpp"

namespace tolv::session_telemetry {

SubscribeDesktopAuthStatus signed_out_desktop_auth_status() {
  auto publisher =
      std::make_shared<rt::watch::Sender<DesktopAuthStatus>>(rt::watch::channel(DesktopAuthStatus{}).first);
  return [publisher](desktop_auth::DesktopAuth&) { return publisher->subscribe(); };
}

std::optional<std::string> telemetry_user_id(const DesktopAuthStatus& status) {
  if (!status.signed_in) return std::nullopt;
  auto id = valid_telemetry_identifier(status.user_id);
  if (!id) return std::nullopt;
  return std::string(*id);
}

}  // namespace tolv::session_telemetry
