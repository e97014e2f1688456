/*
 * Adapts the desktop auth object to the BridgeSignIn interface the bridge calls. desktop_sign_in
 * is the only way to obtain this adapter outside this file.
 */
#include "pendra_bridge/bridge_state.hpp"

#include <utility>

#include "desktop_auth/desktop_auth.hpp"

namespace tolv::pendra_bridge {
namespace {

namespace asio = boost::asio;

class DesktopSignIn final : public BridgeSignIn {
 public:
  explicit DesktopSignIn(std::shared_ptr<desktop_auth::DesktopAuth> auth) : auth_(std::move(auth)) {}

  asio::awaitable<std::optional<std::string>> session_user_id() const override {
    const auto access = co_await auth_->read_auth_state();
    const auto& session = access.state().session;
    // With no installed session there is no user id, even if the signed-in flag is set.
    if (!session) co_return std::nullopt;
    co_return session->user_id;
  }

  asio::awaitable<bool> signed_in() const override {
    const auto access = co_await auth_->read_auth_state();
    // Either condition counts, so a stored flag without a session still reads as signed in.
    co_return access.state().session.has_value() || access.state().signed_in;
  }

  asio::awaitable<desktop_auth::AccessTokenOutcome> fresh_access_token(std::optional<std::string> rejected,
                                                                       bool force_refresh) const override {
    // The 0 matches the interface's promise of a token without minimum validity. `rejected` and
    // `force_refresh` are passed through unchanged.
    auto fresh = desktop_auth::fresh_access_token(*auth_, 0, std::move(rejected), force_refresh);
    co_return co_await std::move(fresh);
  }

 private:
  std::shared_ptr<desktop_auth::DesktopAuth> auth_;
};

}  // namespace

std::shared_ptr<const BridgeSignIn> desktop_sign_in(std::shared_ptr<desktop_auth::DesktopAuth> auth) {
  return std::make_shared<DesktopSignIn>(std::move(auth));
}

}  // namespace tolv::pendra_bridge
