/*
 * Runs one delivery step: it pages through fetched campaign deliveries, classifies each against a
 * freshly captured context, and records each new decision in the journal before acknowledging it.
 * capture_delivery_context reads auth, clock, preferences and the active route into a snapshot.
 * classify_delivery turns that snapshot into skip, suppress or display. sync_messaging_deliveries
 * reserves a journal row, classifies again, lets decide show or suppress, stores the outcome, then
 * batches acknowledgements per page. A journal row that already exists is acknowledged with its
 * stored outcome and not shown again. Identity is rechecked before every delivery and before each
 * acknowledgement request.
 */
#include "desktop_messaging/delivery.hpp"

#include "corvan_client_session_telemetry_v1.pb.h"
#include "desktop_auth/desktop_auth.hpp"
#include "desktop_messaging/campaign_notifier.hpp"
#include "desktop_messaging/notification_preferences.hpp"
#include "state/client_core_state.hpp"

namespace tolv::desktop_messaging {
namespace {

namespace asio = boost::asio;

// Pre-epoch instants clamp to 0, so the expiry comparison in classify_delivery never sees a
// negative now.
std::int64_t unix_millis(rt::Clock::WallInstant now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// False when the context carries no key, which capture_delivery_context leaves empty once the
// signed-in user or identity generation no longer matches the sources.
bool same_key(const DeliveryContext& context, const DeliveryKey& key) {
  return context.journal_key && *context.journal_key == key;
}

// Only called with kSuppress or kDisplay, because the caller drops kSkip first. A failed
// permission query gives kFailed, while an explicit refusal gives kSuppressed.
DesktopNotificationOutcome decide(DeliveryDisposition disposition, CampaignNotifications& notifier,
                                  const api::v1::DesktopNotificationDelivery& delivery) {
  if (disposition == DeliveryDisposition::kSuppress) return DesktopNotificationOutcome::kSuppressed;
  const auto allowed = notifier.campaign_notifications_allowed();
  if (!allowed) return DesktopNotificationOutcome::kFailed;
  if (!*allowed) return DesktopNotificationOutcome::kSuppressed;
  return notifier.show_campaign_notification(delivery.title(), delivery.body())
             ? DesktopNotificationOutcome::kDisplayed
             : DesktopNotificationOutcome::kFailed;
}

void add_acknowledgement(api::v1::AcknowledgeDesktopMessagingDeliveriesRequest& list, const std::string& id,
                         std::int32_t outcome) {
  auto* acknowledgement = list.add_acknowledgements();
  acknowledgement->set_id(id);
  acknowledgement->set_outcome(static_cast<api::v1::DesktopNotificationOutcome>(outcome));
}

}  // namespace

// The auth state is read in its own block, so the access object is released before the clock,
// preferences and route are read. Each call makes a new snapshot, so changes between deliveries
// are seen.
asio::awaitable<DeliveryContext> capture_delivery_context(const DeliverySources& sources, const DeliveryKey& key) {
  DeliveryContext context{};
  context.project = sources.project;
  {
    const auto access = co_await sources.auth->read_auth_state();
    const auto& session = access.state().session;
    // The key is set only when a session exists, its user matches, and the identity generation
    // (acquire load) is unchanged; otherwise journal_key stays empty and every check fails.
    if (session && session->user_id == sources.user_id &&
        sources.auth->identity_generation().load(std::memory_order_acquire) == sources.identity_generation) {
      context.journal_key = key;
    }
  }
  context.now = sources.state->clock().wall_now();
  // With no snapshot, preferences_stored and notifications_enabled both stay false. A stored
  // preference whose generation has moved on counts as disabled.
  if (auto snapshot = notification_preferences_snapshot(*sources.preferences)) {
    context.preferences_stored = snapshot->stored;
    context.notifications_enabled = snapshot->enabled && snapshot->generation == sources.preference_generation;
  }
  context.traffic_session_active = !sources.state->sessions().active_route().load()->traffic_session_id().empty();
  co_return context;
}

// The order of checks matters: the stale-identity, unstored-preference and wrong-project checks
// skip first. Missing expiry, disabled notifications or an elapsed expiry then suppress, even
// during a traffic session, and only a display candidate is skipped for that session. For example,
// expires 1000 with now at 1000 ms gives kSuppress, because the comparison uses >=.
DeliveryDisposition classify_delivery(const DeliveryKey& key, const api::v1::DesktopNotificationDelivery& delivery,
                                      const DeliveryContext& context) {
  if (!same_key(context, key)) return DeliveryDisposition::kSkip;
  if (!context.preferences_stored) return DeliveryDisposition::kSkip;
  if (delivery.project() != context.project) return DeliveryDisposition::kSkip;
  if (delivery.expires_at_ms() <= 0 || !context.notifications_enabled) return DeliveryDisposition::kSuppress;
  if (unix_millis(context.now) >= delivery.expires_at_ms()) return DeliveryDisposition::kSuppress;
  if (context.traffic_session_active) return DeliveryDisposition::kSkip;
  return DeliveryDisposition::kDisplay;
}

asio::awaitable<MessagingResult> sync_messaging_deliveries(const MessagingHttpClient& client, DeliveryJournal& journal,
                                                           const DeliveryKey& key, CampaignNotifications& notifier,
                                                           const DeliverySources& sources) {
  // One error value covers every journal failure; the step stops at the first one.
  const auto journal_failed = [] { return std::unexpected(std::string(kJournalUnavailable)); };
  // page counts from 1, so the check at the end stops after kMaxDeliveryPages fetches.
  for (int page = 1;; ++page) {
    auto fetched = co_await fetch_messaging_deliveries(client);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    const auto& deliveries = fetched->deliveries();
    // An oversized page is rejected before any delivery on it is journaled, shown or acknowledged.
    if (deliveries.size() > kDeliveryPageLimit) co_return std::unexpected(std::string(kBatchExceedsLimit));

    api::v1::AcknowledgeDesktopMessagingDeliveriesRequest acknowledgements;
    for (const auto& delivery : deliveries) {
      // If identity changed, the step ends successfully and drops the acknowledgements gathered so
      // far on this page; the journal rows already decided are kept.
      if (!same_key(co_await capture_delivery_context(sources, key), key)) co_return MessagingResult();
      // Skipped deliveries are never journaled, so a later step can still decide them.
      if (classify_delivery(key, delivery, co_await capture_delivery_context(sources, key)) ==
          DeliveryDisposition::kSkip) {
        continue;
      }
      // Negative expiry is clamped to 0 for the journal's unsigned parameter.
      const std::uint64_t expires = delivery.expires_at_ms() < 0 ? 0 : static_cast<std::uint64_t>(delivery.expires_at_ms());
      auto inserted = journal.reserve_delivery(key, delivery.send_id(), expires);
      if (!inserted) co_return journal_failed();
      // true means this call created the row. The context is captured again after the reservation,
      // and a delivery that is now skipped has its reservation released.
      if (*inserted) {
        const auto disposition = classify_delivery(key, delivery, co_await capture_delivery_context(sources, key));
        if (disposition == DeliveryDisposition::kSkip) {
          if (!journal.release_delivery(key, delivery.send_id())) co_return journal_failed();
          continue;
        }
        // The outcome is stored before it is acknowledged, so a crash or sign-out after this point
        // still leaves a decision for a later step to acknowledge.
        const DesktopNotificationOutcome outcome = decide(disposition, notifier, delivery);
        if (!journal.set_delivery_outcome(key, delivery.send_id(), outcome)) co_return journal_failed();
        add_acknowledgement(acknowledgements, delivery.id(), static_cast<std::int32_t>(outcome));
      } else {
        // An existing row is acknowledged with whatever outcome it holds, including a reservation
        // default never updated. A row that is gone (nullopt) gets no acknowledgement.
        auto recorded = journal.delivery_outcome(key, delivery.send_id());
        if (!recorded) co_return journal_failed();
        if (*recorded) add_acknowledgement(acknowledgements, delivery.id(), **recorded);
      }
    }
    // A page with nothing to acknowledge ends the step even if the page was full, so skipped pages
    // are not fetched endlessly.
    if (acknowledgements.acknowledgements_size() == 0) co_return MessagingResult();
    if (!same_key(co_await capture_delivery_context(sources, key), key)) co_return MessagingResult();
    if (auto sent = co_await acknowledge_messaging_deliveries(client, acknowledgements); !sent) co_return sent;
    // Continue only after a full page, up to ten pages: 50 deliveries on page 10 still stops.
    if (deliveries.size() < kDeliveryPageLimit || page >= kMaxDeliveryPages) co_return MessagingResult();
  }
}

}  // namespace tolv::desktop_messaging
