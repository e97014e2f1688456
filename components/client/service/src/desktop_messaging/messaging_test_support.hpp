#pragma once
// Tests of desktop messaging: the real `DesktopAuth` on a manual clock, the fake control
// plane standing in for both the issuer and the messaging API, and a messaging client of
// a signed-in user with a short request time-out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop_auth/desktop_auth_test_support.hpp"
#include "desktop_messaging/notification_preferences.hpp"
#include "desktop_messaging/requests.hpp"
#include "platform/registry.hpp"
#include "startup_preferences/notification_preference.hpp"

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

  // The registry store over a hive file of the test's own.
  std::shared_ptr<NotificationPreferences> registry_preferences() {
    return new_notification_preferences(std::make_unique<startup_preferences::RegistryNotificationPreferenceStore>(
        platform::Registry(home.path() / "hive"), desktop_messaging_registry_key("lumisk.desktop")));
  }
  // One delivery of the configured project, as the control plane lists it.
  static std::string delivery_json(std::string_view id, std::int64_t expires_at_ms = 1'800'000'000'000,
                                   std::string_view project = kProject) {
    return "{\"id\":\"" + std::string(id) + "\",\"sendId\":\"send-" + std::string(id) + "\",\"project\":\"" +
           std::string(project) + "\",\"title\":\"Title " + std::string(id) + "\",\"body\":\"Body\",\"expiresAtMs\":" +
           std::to_string(expires_at_ms) + "}";
  }
  static std::string page_json(const std::vector<std::string>& deliveries) {
    std::string out = "{\"deliveries\":[";
    for (std::size_t i = 0; i < deliveries.size(); ++i) out += (i ? "," : "") + deliveries[i];
    return out + "]}";
  }
  static std::string page_of(int count, int first = 0) {
    std::vector<std::string> deliveries;
    for (int i = first; i < first + count; ++i) deliveries.push_back(delivery_json("d" + std::to_string(i)));
    return page_json(deliveries);
  }

  std::chrono::milliseconds request_timeout{1500};
};

}  // namespace tolv::desktop_messaging::test
