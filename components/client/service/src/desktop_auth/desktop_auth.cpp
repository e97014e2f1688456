#include "desktop_auth/desktop_auth.hpp"

#include <utility>

namespace tolv::desktop_auth {

DesktopIdentity desktop_auth_status_view(const AuthState& state) {
  DesktopIdentity identity;
  if (state.session) {
    identity.user_id = state.session->user_id;
    identity.install_id = state.install_id.value_or(std::string());
    identity.signed_in = true;
    identity.admin_enabled = state.session->admin_enabled;
    identity.developer_menu_enabled = state.session->developer_menu_enabled;
  } else {
    identity.signed_in = state.signed_in;
  }
  return identity;
}

DesktopAuth::DesktopAuth(std::shared_ptr<state::ClientCoreState> state, AuthState initial)
    : state_(std::move(state)), auth_state_(std::move(initial)) {}

boost::asio::awaitable<DesktopAuth::ReadAccess> DesktopAuth::read_auth_state() const {
  auto guard = co_await auth_lock_.read();
  co_return ReadAccess(std::move(guard), auth_state_);
}

boost::asio::awaitable<DesktopAuth::WriteAccess> DesktopAuth::write_auth_state() {
  auto guard = co_await auth_lock_.write();
  co_return WriteAccess(std::move(guard), auth_state_);
}

boost::asio::awaitable<DesktopIdentity> desktop_identity_snapshot(const DesktopAuth& auth) {
  const auto access = co_await auth.read_auth_state();
  co_return desktop_auth_status_view(access.state());
}

}  // namespace tolv::desktop_auth
