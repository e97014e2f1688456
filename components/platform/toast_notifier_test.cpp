/*
 * Tests the headless notifier and the toast XML writer. The notifier tests cover the history cap
 * and its order, refusal of an empty app id, scripted settings and failures that last until
 * cleared, and group removal scoped to one app. They also cover replaying activations and failures
 * through stored handlers. The XML test covers escaping in attributes versus text, self-closing
 * empty elements, and which strings count as XML character data.
 */
#include "platform/toast_notifier.hpp"

#include <gtest/gtest.h>

#include "platform/toast_xml.hpp"

namespace tolv::platform {
namespace {

TEST(HeadlessToastNotifier, KeepsTheLatestToastsInOrder) {
  HeadlessToastNotifier notifier;
  EXPECT_EQ(notifier.last_shown(), std::nullopt);
  // With kKeptToasts of 16, 19 toasts are shown. Toasts 0 to 2 are evicted, leaving 3 at the front
  // and 18 last.
  const std::size_t total = HeadlessToastNotifier::kKeptToasts + 3;
  for (std::size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(notifier.show("Corvan.Desktop", "<toast>" + std::to_string(i) + "</toast>"));
  }
  auto shown = notifier.shown();
  ASSERT_EQ(shown.size(), HeadlessToastNotifier::kKeptToasts);
  EXPECT_EQ(shown.front().toast_xml, "<toast>3</toast>");
  // The expected ShownToast leaves group and tag empty, as show() passes no options.
  EXPECT_EQ(notifier.last_shown(), (ShownToast{"Corvan.Desktop", "<toast>" + std::to_string(total - 1) + "</toast>"}));
}

TEST(HeadlessToastNotifier, RefusesAnEmptyIdentity) {
  HeadlessToastNotifier notifier;
  auto shown = notifier.show("", "<toast/>");
  ASSERT_FALSE(shown);
  // show() turns the failure into its display text: the message, then the HRESULT in parentheses.
  EXPECT_EQ(shown.error(), "The parameter is incorrect. (0x80070057)");
  EXPECT_TRUE(notifier.shown().empty());
  // Setting and remove_group refuse an empty id as well, not only show.
  EXPECT_FALSE(notifier.setting(""));
  EXPECT_FALSE(notifier.remove_group("", "g"));
}

TEST(HeadlessToastNotifier, ScriptedSettingAndFailuresLastUntilCleared) {
  HeadlessToastNotifier notifier;
  EXPECT_EQ(notifier.setting("A").value(), ToastSetting::Enabled);
  notifier.set_setting(ToastSetting::DisabledByGroupPolicy);
  EXPECT_EQ(notifier.setting("A").value(), ToastSetting::DisabledByGroupPolicy);

  const ToastFailure failure{static_cast<std::int32_t>(0x80004005u), "Unspecified error"};
  // Every operation is scripted to fail. The loop runs twice to show that a failure is not used up
  // by one call.
  for (const ToastOperation op : {ToastOperation::Setting, ToastOperation::Show, ToastOperation::RemoveGroup}) {
    notifier.set_failure(op, failure);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(notifier.setting("A").error(), failure);
    EXPECT_EQ(notifier.show_toast("A", "<toast/>", {}).error(), failure);
    EXPECT_EQ(notifier.remove_group("A", "g").error(), failure);
  }
  // The convenience show() reports the scripted failure as display text.
  EXPECT_EQ(notifier.show("A", "<toast/>").error(), "Unspecified error (0x80004005)");
  // Clearing Show affects only that operation. Setting and RemoveGroup still fail.
  notifier.set_failure(ToastOperation::Show, std::nullopt);
  EXPECT_TRUE(notifier.show("A", "<toast/>"));
  // A removal refused by a scripted failure returns before it is logged.
  EXPECT_TRUE(notifier.removed_groups().empty()) << "a failed removal removes nothing";
}

TEST(HeadlessToastNotifier, GroupRemovalAndPlayedActivations) {
  HeadlessToastNotifier notifier;
  std::vector<std::string> activations;
  std::vector<std::optional<std::int32_t>> failures;
  ToastOptions campaign{.group = "campaign", .tag = "t1", .handlers = {}};
  campaign.handlers.on_activated = [&](std::expected<std::string, ToastFailure> args) {
    activations.push_back(args ? *args : "unreadable:" + args.error().message);
  };
  campaign.handlers.on_failed = [&](std::optional<std::int32_t> code) { failures.push_back(code); };
  ASSERT_TRUE(notifier.show_toast("A", "<toast>1</toast>", campaign));
  ASSERT_TRUE(notifier.show_toast("A", "<toast>2</toast>", {.group = "other", .tag = "t2", .handlers = {}}));
  ASSERT_TRUE(notifier.show_toast("B", "<toast>3</toast>", {.group = "campaign", .tag = "t3", .handlers = {}}));

  // Both activations reach toast 0's single handler. The second delivers unreadable arguments,
  // which the handler records with the "unreadable:" prefix.
  EXPECT_TRUE(notifier.activate(0, std::string("turn_on")));
  EXPECT_TRUE(notifier.activate(0, std::unexpected(ToastFailure{1, "no arguments"})));
  EXPECT_TRUE(notifier.fail(0, std::nullopt));
  // Toast 1 was shown with empty handlers, so there is nothing to call.
  EXPECT_FALSE(notifier.activate(1, std::string("x"))) << "no handler";
  EXPECT_FALSE(notifier.fail(7, 1)) << "no such toast";
  EXPECT_EQ(activations, (std::vector<std::string>{"turn_on", "unreadable:no arguments"}));
  EXPECT_EQ(failures, (std::vector<std::optional<std::int32_t>>{std::nullopt}));

  // Removes only app A's "campaign" toast. App B's toast in the same group stays, as does A's
  // "other" toast.
  ASSERT_TRUE(notifier.remove_group("A", "campaign"));
  const auto left = notifier.shown();
  ASSERT_EQ(left.size(), 2u) << "only that app's toasts of that group leave the history";
  EXPECT_EQ(left[0], (ShownToast{"A", "<toast>2</toast>", "other", "t2"}));
  EXPECT_EQ(left[1].app_id, "B");
  EXPECT_EQ(notifier.removed_groups(), (std::vector<std::pair<std::string, std::string>>{{"A", "campaign"}}));
}

TEST(ToastXml, WritesElementsAttributesAndEscapes) {
  // In an attribute value, both the double quote and the ampersand are escaped.
  XmlElement toast{"toast", {{"duration", "long"}, {"launch", "a\"b&c"}}, {}, {}};
  // In text content a double quote stays literal, while a carriage return becomes "&#13;".
  toast.children.push_back(XmlElement{"text", {}, "1 < 2 & \"q\"\r", {}});
  // An element with no text and no children is written self-closing.
  toast.children.push_back(XmlElement{"image", {{"src", "file:///x.png"}}, {}, {}});
  EXPECT_EQ(toast.to_xml(),
            "<toast duration=\"long\" launch=\"a&quot;b&amp;c\"><text>1 &lt; 2 &amp; \"q\"&#13;</text>"
            "<image src=\"file:///x.png\"/></toast>");
  // Valid UTF-8 with tab and newline passes. The test expects embedded NUL, byte 0x01 and a lone
  // 0xFF byte all to fail.
  EXPECT_TRUE(xml_character_data("caf\xc3\xa9 \t\n"));
  EXPECT_FALSE(xml_character_data(std::string("a\0b", 3)));
  EXPECT_FALSE(xml_character_data("\x01"));
  EXPECT_FALSE(xml_character_data("\xff"));
}

}  // namespace
}  // namespace tolv::platform
