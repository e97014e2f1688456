/*
 * Deactivates desktop messaging for the current identity. It first bumps the identity generation
 * and marks messaging signed out, then takes a snapshot of the stored token under the read lock.
 * When a store is available it records a pending deactivation (for the snapshot's user, or taken
 * from the owner when there is no token), then tries to delete the messaging registration within
 * kDeactivationTimeout. Only a confirmed deletion for the same user clears the pending record; any
 * other outcome leaves it in the store.
 */
#include "desktop_auth/deactivation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::desktop_auth {

void log_deactivation_deferred() {
  // The fields are fixed, so every deferral logs the same line.
  TOLV_WARN(kLogTarget, "desktop messaging deactivation deferred",
            {{"feature", "desktop_messaging"},
             {"dependency", "deactivation_receipt"},
             {"reason", "persistence unavailable"}});
}

boost::asio::awaitable<void> deactivate_desktop_messaging(DesktopAuth& auth) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!auth.deactivation_enabled()) co_return;
  // Before the watch and any network work: a running synchronization pass stops at its next check.
  auth.identity_generation().fetch_add(1, std::memory_order_acq_rel);
  auth.messaging_watch().send_modify([](DesktopIdentity& identity) { identity.signed_in = false; });

  std::optional<DesktopAccessToken> snapshot;
  {
    const auto access = co_await auth.read_auth_state();
    const AuthState& state = access.state();
    if (state.config && state.session) {
      snapshot = DesktopAccessToken{.access_token = state.session->access_token,
                                    .api_base_url = state.config->api_base_url,
                                    .user_id = state.session->user_id,
                                    .expires_at_unix_seconds = state.session->expires_at};
    }
  }
  const DesktopAuth::DeactivationTarget target = auth.deactivation_target();
  // The signed-out flag is already published even when there is no messaging target to deactivate.
  if (!target.messaging) co_return;
  const std::uint64_t instance_id = auth.core_state().client_instance_id();
  const std::string device = device_id(instance_id);

  std::optional<desktop_messaging::PendingDeactivation> pending;
  if (target.store) {
    if (snapshot) {
      auto recorded = target.messaging->record_pending_deactivation(*target.store, snapshot->user_id, device);
      if (recorded)
        pending = std::move(*recorded);
      else
        log_deactivation_deferred();
    } else {
      // With no token there is no user to record under, so the owner's deactivation record is
      // taken instead.
      auto recorded = target.messaging->take_owner_deactivation(*target.store, device);
      if (recorded)
        pending = std::move(*recorded);
      else
        log_deactivation_deferred();
    }
  }
  // Without a token the removal can't be authenticated now: the record waits for desktop messaging.
  if (!snapshot) co_return;

  const rt::Clock& clock = auth.core_state().clock();
  auto removal = target.messaging->delete_messaging_registration(*snapshot, instance_id, auth.operation_lock());
  // The deletion races a sleep until the deadline; index 0 of the result is the deletion's
  // outcome, index 1 means the deadline came first.
  auto outcome = co_await (std::move(removal) || clock.sleep_until(clock.now() + kDeactivationTimeout));
  // A timeout or a failed deletion keeps the pending record for a later attempt.
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return;
  // A pending record written for another user is not cleared by this user's deletion.
  if (target.store && pending && pending->user_id == snapshot->user_id) {
    (void)target.messaging->clear_pending_deactivation(*target.store, pending->user_id, device, pending->receipt);
  }
}

}  // namespace tolv::desktop_auth
