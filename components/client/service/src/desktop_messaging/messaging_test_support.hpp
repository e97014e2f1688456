#pragma once
// Tests of desktop messaging: the real `DesktopAuth` on a manual clock, the fake control
// plane standing in for both the issuer and the messaging API, and a messaging client of
// a signed-in user with a short request time-out.

#include <memory>
#include <string>

#include "desktop_auth/desktop_auth_test_support.hpp"
#include "desktop_messaging/requests.hpp"

namespace tolv::desktop_messaging::test {

inline constexpr std::string_view kUser = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr std::string_view kOtherUser = "0a1b2c3d-4e5f-4061-8273-948596a7b8c9";
inline constexpr std::string_view kProject = "AbCdEfGhIjKlMnOpQrSt_-";

class MessagingFixture : public desktop_auth::test::AuthFixture {
 protected:
  // The messaging API lives on the fake control plane too.
  desktop_auth::AuthState signed_in(std::string_view user = kUser) {
    auto state = signed_in_state(user, in(3600));
    state.config->api_base_url = issuer.base_url();
    return state;
  }
  desktop_auth::DesktopAccessToken token_of(const desktop_auth::AuthState& auth_state) const {
    return desktop_auth::DesktopAccessToken{.access_token = auth_state.session->access_token,
                                            .api_base_url = auth_state.config->api_base_url,
                                            .user_id = auth_state.session->user_id,
                                            .expires_at_unix_seconds = auth_state.session->expires_at};
  }
  MessagingHttpClient client_for(const desktop_auth::AuthState& auth_state,
                                 std::shared_ptr<rt::Mutex> lock = std::make_shared<rt::Mutex>()) {
    auto client = desktop_messaging_http_client(token_of(auth_state), state->client_instance_id(), std::move(lock), http);
    client->timeout = request_timeout;
    return *client;
  }
  // The answer of an upsert for this device.
  std::string registration_answer(std::string_view user = kUser, std::string_view project = kProject) const {
    return "{\"registration\":{\"userId\":\"" + std::string(user) + "\",\"project\":\"" + std::string(project) +
           "\",\"clientInstanceId\":\"" + desktop_auth::device_id(state->client_instance_id()) +
           "\",\"state\":\"DESKTOP_MESSAGING_REGISTRATION_STATE_ACTIVE\"}}";
  }

  std::chrono::milliseconds request_timeout{1500};
};

}  // namespace tolv::desktop_messaging::test
