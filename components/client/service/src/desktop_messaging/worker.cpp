/*
 * Runs the background task that keeps this device's messaging registration and campaign deliveries
 * in step with the signed-in user and their notification preference. spawn_desktop_messaging
 * builds the shared context, hands the deactivation store and removal to desktop authentication,
 * and starts run_desktop_messaging_worker. The worker opens the journal and deactivation store,
 * then loops: each synchronize_desktop_messaging pass races shutdown, identity and preference
 * changes, and the loop then waits for the next trigger or interval tick. The loop owns
 * last_registration and passes it by reference into every pass, resetting it when the identity
 * moves. SqliteMessagingDeactivation forwards the sign-out side to the store functions and builds
 * its own HTTP client for removal.
 */
#include "desktop_messaging/worker.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/measurement/event_rate_limiter.hpp"
#include "desktop_auth/token_refresh.hpp"
#include "desktop_messaging/campaign_notifier.hpp"
#include "desktop_messaging/deactivation_store.hpp"
#include "desktop_messaging/delivery.hpp"
#include "desktop_messaging/notification_preferences.hpp"
#include "logging/log.hpp"
#include "platform/own_file.hpp"
#include "rt/select.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/deployment_env.hpp"
#include "util/saturating.hpp"

namespace tolv::desktop_messaging {
namespace {

namespace asio = boost::asio;

// Seconds the token must stay valid past now: the deadline handed to fresh_access_token is now
// plus 30.
constexpr std::uint64_t kTokenMarginSeconds = 30;
// Between two WARN lines of one kind of failed pass.
constexpr util::Duration kFailureLogInterval = util::Duration::from_secs(60);

// Turns a fixed error text into the failure branch, so a pass can co_return it as a failed
// MessagingResult.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

void log_airship_disabled(std::string_view dependency, std::string_view reason) {
  TOLV_WARN(kWorkerLogTarget, "airship disabled",
            {{"feature", "desktop_messaging"}, {"dependency", dependency}, {"reason", reason}});
}

// Each kind of failure (its text) once per interval at the default level, with the
// passes it stands for; every failed pass still logs the DEBUG "deferred" line.
void warn_pass_failed(measurement::KeyedEventRateLimiter& log, std::string_view error) {
  // A value comes back only when this error text has not warned within the interval; it counts the
  // passes held back since, so burst includes this one (the first of a kind gives 1).
  if (const auto held_back = log.allow_event_now(error)) {
    TOLV_WARN(kWorkerLogTarget, "desktop messaging synchronization failed",
              {{"error", error}, {"burst", util::saturating_add(*held_back, 1)}});
  }
}

}  // namespace

// id mod 31 lies in 0..30, so the period is 270 to 300 s; for example id 77 gives 77 % 31 = 15 and
// 285 s.
std::chrono::seconds messaging_poll_period(std::uint64_t client_instance_id) {
  return std::chrono::seconds(300 - static_cast<std::int64_t>(client_instance_id % 31));
}

// Toasts are cleared before any check, so every call clears them, including those that return
// null.
std::unique_ptr<DeliveryJournal> open_delivery_journal(const DesktopMessagingConfig& config,
                                                       CampaignNotifications& notifier) {
  (void)notifier.clear_campaign_notifications();
  const std::filesystem::path& path = config.journal_path;
  // A bare file name yields null without any WARN.
  if (!path.has_parent_path()) return nullptr;
  // A nonzero error_code from creating the folder is logged with its message and disables the
  // task.
  if (const std::error_code ec = platform::create_private_directories(path.parent_path())) {
    TOLV_WARN(kWorkerLogTarget, "airship disabled",
              {{"feature", "desktop_messaging"},
               {"dependency", "journal_directory"},
               {"reason", "directory creation failed"},
               {"error_kind", ec.message()}});
    return nullptr;
  }
  auto journal = DeliveryJournal::open(path);
  if (!journal) {
    log_airship_disabled("delivery_journal", "journal initialization failed");
    return nullptr;
  }
  return std::move(*journal);
}

asio::awaitable<MessagingResult> synchronize_desktop_messaging(const MessagingTaskContext& context,
                                                               DeliveryJournal& journal, const PassIdentity& who,
                                                               std::optional<RegistrationSnapshot>& last_registration) {
  desktop_auth::DesktopAuth& auth = *context.auth;
  // Re-read at checkpoints and compared with who.generation to notice an identity change while the
  // pass awaits.
  const auto generation_now = [&] { return auth.identity_generation().load(std::memory_order_acquire); };
  // Signed out: success without requests; the loop itself clears toasts for this case.
  if (!who.identity.signed_in) co_return MessagingResult();

  auto preference = notification_preferences_snapshot(*context.preferences);
  if (!preference) co_return std::unexpected(std::move(preference.error()));
  // A disabled preference does not stop the pass, so the opt-out and the disabled registration can
  // still go out below.
  if (!preference->stored || !preference->enabled) (void)context.notifier->clear_campaign_notifications();
  if (!preference->stored) co_return MessagingResult();

  const std::uint64_t deadline = state::unix_seconds(context.state->clock()) + kTokenMarginSeconds;
  // Not forced here (false); the loop forces a refresh after a rejection. An empty result without
  // error means no token at all.
  auto token = co_await desktop_auth::fresh_access_token(auth, deadline, std::nullopt, false);
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (!*token) co_return fail(kAuthenticationUnavailable);
  // The change that moved either one triggers a new pass of its own.
  if ((*token)->user_id != who.identity.user_id || generation_now() != who.generation) co_return MessagingResult();

  auto client = desktop_messaging_http_client(**token, context.state->client_instance_id(), auth.operation_lock(),
                                              context.http);
  if (!client) co_return std::unexpected(std::move(client.error()));
  client->timeout = context.request_timeout;
  const std::string& user = (*token)->user_id;
  // The device key used for ownership, deactivation and the journal is the client's instance id.
  const std::string& device = client->instance_id;
  const std::string scope = context.config.messaging_scope();

  // The device is claimed for this user before any removal or registration; a failed claim ends
  // the pass with its own error.
  if (auto claimed = set_messaging_owner(context.deactivation_store, user, device); !claimed) co_return claimed;

  auto receipt = pending_deactivation_receipt(context.deactivation_store, user, device);
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  // Only this user's pending removal is completed, since it needs this user's token. The receipt
  // is cleared only after the server delete succeeds, so a failed delete stays pending for a later
  // pass.
  if (*receipt) {
    if (auto removed = co_await delete_messaging_registration(*client); !removed) co_return removed;
    if (auto cleared = clear_pending_deactivation(context.deactivation_store, user, device, **receipt); !cleared) {
      co_return cleared;
    }
    // The server copy is gone, so the registration must be sent again even if unchanged.
    last_registration.reset();
  }

  // The epoch is the last preference generation whose opt-out reached the server.
  const auto epoch = journal.opt_out_receipt_epoch(scope, user, device);
  if (!epoch) co_return fail(kOptOutReceiptUnavailable);
  const ExpectedIdentity expected{user, who.generation, preference->generation};
  // Example: receipt 4, preference generation 5 and now enabled: a disabled registration goes out
  // first, 5 is recorded, then the enabled one follows; the next pass skips the opt-out.
  if (*epoch < preference->generation) {
    RegistrationRequest opt_out{.project = context.config.project_app_key,
                                .enabled = false,
                                .app_version = util::desktop_version(),
                                .locale = client->locale,
                                .environment = context.config.environment};
    auto sent = co_await upsert_messaging_registration(*client, std::move(opt_out), context.auth, context.preferences,
                                                       expected);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The receipt is recorded only after the server accepted the opt-out, so a failed send is
    // retried.
    if (!journal.record_opt_out_receipt(scope, user, device, preference->generation)) {
      co_return fail(kOptOutReceiptUnavailable);
    }
    last_registration.reset();
  }

  // A preference change during the requests above stops the pass before registering; that change
  // triggers a new pass, which reports the new generation.
  auto again = notification_preferences_snapshot(*context.preferences);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (again->generation != preference->generation) co_return MessagingResult();

  const RegistrationRequest registration{.project = context.config.project_app_key,
                                         .enabled = preference->enabled,
                                         .app_version = util::desktop_version(),
                                         .locale = client->locale,
                                         .environment = context.config.environment};
  // Project and environment are not compared; they come from the config, which is fixed for the
  // task.
  const bool unchanged = last_registration && last_registration->user_id == user &&
                         last_registration->locale == registration.locale &&
                         last_registration->app_version == registration.app_version &&
                         last_registration->enabled == registration.enabled &&
                         last_registration->identity_generation == who.generation;
  if (!unchanged) {
    auto answered =
        co_await upsert_messaging_registration(*client, registration, context.auth, context.preferences, expected);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    // The server's answer is kept so later passes with equal inputs send nothing.
    last_registration = RegistrationSnapshot{user, registration.locale, registration.app_version, registration.enabled,
                                             who.generation, std::move(*answered)};
  }

  // The snapshot may belong to an outdated identity, so it is dropped and the next pass registers
  // again.
  if (generation_now() != who.generation) {
    last_registration.reset();
    co_return MessagingResult();
  }
  // Disabled: neither deliveries nor the journal purge run.
  if (!preference->enabled) co_return MessagingResult();

  const DeliveryKey key{context.config.environment, user, device};
  const DeliverySources sources{.auth = context.auth,
                                .state = context.state,
                                .preferences = context.preferences,
                                .user_id = user,
                                .identity_generation = who.generation,
                                .preference_generation = preference->generation,
                                .project = context.config.project_app_key};
  if (auto synced = co_await sync_messaging_deliveries(*client, journal, key, *context.notifier, sources); !synced) {
    co_return synced;
  }
  // Old journal entries are purged by wall-clock time after each successful delivery sync.
  if (!journal.purge_delivery_journal(context.state->clock().wall_now())) co_return fail(kJournalUnavailable);
  co_return MessagingResult();
}

asio::awaitable<void> run_desktop_messaging_worker(MessagingTaskContext context, rt::CancellationToken shutdown) {
  using namespace asio::experimental::awaitable_operators;
  CampaignNotifications& notifier = *context.notifier;
  // If either store fails to open, the task ends with no pass; the journal's failure was logged
  // inside open_delivery_journal.
  auto journal = open_delivery_journal(context.config, notifier);
  if (!journal) co_return;
  if (!open_deactivation_store(context.deactivation_store)) {
    log_airship_disabled("deactivation_receipt", "initialization unavailable");
    co_return;
  }

  desktop_auth::DesktopAuth& auth = *context.auth;
  // Subscriptions are taken before the first pass, so changes made during it stay pending.
  auto identity_rx = auth.messaging_watch().subscribe();
  auto preferences_rx = subscribe_notification_preference_changes(*context.preferences);
  auto revision_rx = context.state->sessions().state_revision().subscribe();
  const rt::Clock& clock = context.state->clock();
  const auto period = messaging_poll_period(context.state->client_instance_id());
  // The first tick is now; later ones stay on the period's grid, missed ones skipped.
  auto next_tick = clock.now() + period;

  const auto ex = co_await asio::this_coro::executor;
  // Biased: when several branches are ready, the earliest added wins, so shutdown precedes
  // identity, preferences and revision.
  rt::Select select(ex, rt::Select::Order::biased);
  const std::size_t kShutdown = select.add(shutdown);
  const std::size_t kIdentity = select.add(identity_rx);
  const std::size_t kPreferences = select.add(preferences_rx);
  const std::size_t kRevision = select.add(revision_rx);

  std::optional<RegistrationSnapshot> last_registration;
  std::chrono::milliseconds rejection_backoff = kFirstRejectionBackoff;
  measurement::KeyedEventRateLimiter failure_log(kFailureLogInterval);
  const auto log_deferred = [] { TOLV_DEBUG(kWorkerLogTarget, "desktop messaging synchronization deferred"); };
  // What a ready branch means: true to end the task, false for the next pass.
  const auto ends_task = [&](std::size_t branch) {
    // Identity is not marked seen here; borrow_and_update at the top of the loop consumes it. It
    // ends the task only when closed with nothing left unread.
    if (branch == kShutdown) return true;
    if (branch == kIdentity) return identity_rx.is_closed() && !identity_rx.has_changed();
    if (branch == kPreferences) {
      preferences_rx.mark_seen();
      (void)notifier.clear_campaign_notifications();
      return preferences_rx.is_closed();
    }
    revision_rx.mark_seen();
    return revision_rx.is_closed();
  };

  for (;;) {
    // borrow_and_update marks the identity seen, so only a later publish wakes the identity
    // branch.
    const PassIdentity who{identity_rx.borrow_and_update(), auth.identity_generation().load(std::memory_order_acquire)};
    // Toasts are cleared when the user or generation moved or the user signed out, whether or not
    // a registration was kept.
    if (last_registration) {
      if (last_registration->user_id != who.identity.user_id ||
          last_registration->identity_generation != who.generation || !who.identity.signed_in) {
        last_registration.reset();
        (void)notifier.clear_campaign_notifications();
      }
    } else if (!who.identity.signed_in) {
      (void)notifier.clear_campaign_notifications();
    }

    // The pass races shutdown, identity and preferences, in this order.
    select.set_enabled(kRevision, false);
    // A trigger that is already pending is handled without starting a pass; revision is disabled
    // so a state change neither aborts nor precedes the pass and stays pending.
    std::optional<std::size_t> event = select.poll();
    std::optional<MessagingResult> outcome;
    if (!event) {
      // The first to finish wins and the other is cancelled: index 0 is a watch event, index 1 the
      // pass's result.
      auto raced = co_await (select.wait() || synchronize_desktop_messaging(context, *journal, who, last_registration));
      if (raced.index() == 0) {
        event = std::get<0>(raced);
      } else {
        outcome = std::move(std::get<1>(raced));
      }
    }
    // An abandoned pass restarts at once with a freshly read identity, unless the event ends the
    // task.
    if (event) {
      select.set_enabled(kRevision, true);
      if (ends_task(*event)) break;
      continue;
    }

    if (!*outcome) warn_pass_failed(failure_log, outcome->error());
    // Only a rejected token takes the refresh and back-off path; other failures reset the back-off
    // below.
    if (!*outcome && outcome->error() == kAuthenticationRejected) {
      // A token refresh, this one's or another task's, republishes the identity unchanged:
      // only a change of the identity itself restarts at once. Anything else would meet
      // the same refusal, so the next pass waits out a back-off; other triggers stay
      // pending for the wait below.
      bool republished = false;
      // Sets republished and consumes the published value, comparing it and the generation with
      // the failed pass's identity.
      const auto identity_moved = [&] {
        republished = true;
        return identity_rx.borrow_and_update() != who.identity ||
               auth.identity_generation().load(std::memory_order_acquire) != who.generation;
      };
      // Preference changes wait until after the back-off; revision is still disabled from the
      // pass.
      select.set_enabled(kPreferences, false);
      const std::uint64_t deadline = state::unix_seconds(clock) + kTokenMarginSeconds;
      auto raced = co_await (select.wait() || desktop_auth::fresh_access_token(auth, deadline, std::nullopt, true));
      select.set_enabled(kRevision, false);
      if (raced.index() == 0) {
        const std::size_t branch = std::get<0>(raced);
        // Shutdown, a closed identity watch or a truly changed identity is handled at once; an
        // unchanged republish falls through to the back-off.
        if (branch != kIdentity || identity_rx.is_closed() || identity_moved()) {
          select.set_enabled(kPreferences, true);
          select.set_enabled(kRevision, true);
          if (ends_task(branch)) break;
          continue;
        }
      }
      log_deferred();

      // The deadline uses the current back-off, then it doubles up to the poll period: 1 s, 2 s, 4
      // s and so on, capped at 270 to 300 s.
      const rt::Clock::Instant until = clock.now() + rejection_backoff;
      rejection_backoff = std::min(rejection_backoff * 2, std::chrono::milliseconds(period));
      std::optional<std::size_t> ending;
      bool moved = false;
      // Leaves when the sleep ends, a non-identity branch (only shutdown is enabled besides
      // identity) or a closed identity arrives, or the identity really moved; unchanged
      // republishes keep waiting.
      while (!ending && !moved) {
        auto waited = co_await (select.wait() || clock.sleep_until(until));
        if (waited.index() == 1) break;
        const std::size_t branch = std::get<0>(waited);
        if (branch != kIdentity || identity_rx.is_closed()) {
          ending = branch;
        } else {
          moved = identity_moved();
        }
      }
      select.set_enabled(kPreferences, true);
      select.set_enabled(kRevision, true);
      // Any identity publish seen during the refresh or back-off was itself a trigger, so the next
      // pass starts without waiting; other triggers remain pending for the poll below.
      if (ending && ends_task(*ending)) break;
      if (republished) continue;
    } else {
      // A success or any other failure restarts the back-off at 1 s.
      select.set_enabled(kRevision, true);
      rejection_backoff = kFirstRejectionBackoff;
      if (!*outcome) log_deferred();
    }

    // Wait for the next trigger; several at once start one pass, shutdown first.
    std::optional<std::size_t> trigger = select.poll();
    bool ticked = false;
    if (!trigger) {
      auto raced = co_await (select.wait() || clock.sleep_until(next_tick));
      if (raced.index() == 0) {
        trigger = std::get<0>(raced);
      } else {
        ticked = true;
        // Polled after the tick so a trigger that arrived together with it is consumed; if none,
        // the tick alone starts the pass.
        trigger = select.poll();
      }
    }
    // Missed ticks are skipped: with a 285 s period and a wake 600 s after next_tick, three
    // periods are added, keeping the grid.
    if (ticked) {
      while (next_tick <= clock.now()) next_tick += period;
    }
    // Leaving the loop by any break clears the campaign toasts once more before the task ends.
    if (trigger && ends_task(*trigger)) break;
  }
  (void)notifier.clear_campaign_notifications();
}

std::expected<PendingDeactivation, std::string> SqliteMessagingDeactivation::record_pending_deactivation(
    const DeactivationStore& store, std::string_view user_id, std::string_view device) {
  // The store's receipt is paired with the user it belongs to.
  auto receipt = desktop_messaging::record_pending_deactivation(store, user_id, device);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return PendingDeactivation{std::string(user_id), std::move(*receipt)};
}

std::expected<std::optional<PendingDeactivation>, std::string> SqliteMessagingDeactivation::take_owner_deactivation(
    const DeactivationStore& store, std::string_view device) {
  // These three forward to the store functions of the same names unchanged.
  return desktop_messaging::take_owner_deactivation(store, device);
}

std::expected<void, std::string> SqliteMessagingDeactivation::queue_owner_deactivation(const DeactivationStore& store,
                                                                                      std::string_view user_id,
                                                                                      std::string_view device) {
  return desktop_messaging::queue_owner_deactivation(store, user_id, device);
}

std::expected<void, std::string> SqliteMessagingDeactivation::clear_pending_deactivation(
    const DeactivationStore& store, std::string_view user_id, std::string_view device, std::string_view receipt) {
  return desktop_messaging::clear_pending_deactivation(store, user_id, device, receipt);
}

asio::awaitable<std::expected<void, std::string>> SqliteMessagingDeactivation::delete_messaging_registration(
    desktop_auth::DesktopAccessToken token, std::uint64_t client_instance_id,
    std::shared_ptr<rt::Mutex> operation_lock) {
  // The token is the one desktop authentication supplies at sign-out; http_ may be null, in which
  // case the client is created without the shared pool.
  auto client = desktop_messaging_http_client(token, client_instance_id, std::move(operation_lock), http_);
  if (!client) co_return std::unexpected(std::move(client.error()));
  client->timeout = request_timeout_;
  co_return co_await desktop_messaging::delete_messaging_registration(*client);
}

rt::JoinHandle<void> spawn_desktop_messaging(const asio::any_io_executor& ex, DesktopMessagingConfig config,
                                             std::shared_ptr<state::ClientCoreState> state,
                                             std::shared_ptr<desktop_auth::DesktopAuth> auth,
                                             std::shared_ptr<NotificationPreferences> preferences,
                                             rt::CancellationToken shutdown,
                                             std::shared_ptr<CampaignNotifications> notifier) {
  // One store value for both desktop authentication and the task, built from the config's path and
  // scope.
  DeactivationStore store{config.deactivation_store_path(), config.messaging_scope()};
  // One connection pool for the task and the sign-out, gone with them.
  std::shared_ptr<const tls::HttpClient> http;
  // Only runtime_error is caught; http then stays null.
  try {
    http = tls::new_http_client();
  } catch (const std::runtime_error&) {
    // Every pass and removal then tries a client of its own.
  }
  // Desktop authentication gets the store and removal before the task starts.
  auth->set_deactivation_target(store, std::make_shared<SqliteMessagingDeactivation>(http));
  // Without a given notifier the desktop's own campaign toasts are used, on the state's shared
  // clock.
  if (!notifier) notifier = desktop_campaign_notifier(config, state->shared_clock());
  MessagingTaskContext context{.config = std::move(config),
                               .state = std::move(state),
                               .auth = std::move(auth),
                               .preferences = std::move(preferences),
                               .deactivation_store = std::move(store),
                               .notifier = std::move(notifier),
                               .http = std::move(http)};
  return rt::spawn(ex, "desktop messaging", run_desktop_messaging_worker(std::move(context), std::move(shutdown)));
}

}  // namespace tolv::desktop_messaging
