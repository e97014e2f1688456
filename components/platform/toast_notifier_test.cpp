#include "platform/toast_notifier.hpp"

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

TEST(HeadlessToastNotifier, KeepsTheLatestToastsInOrder) {
  HeadlessToastNotifier notifier;
  EXPECT_EQ(notifier.last_shown(), std::nullopt);
  const std::size_t total = HeadlessToastNotifier::kKeptToasts + 3;
  for (std::size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(notifier.show("Corvan.Desktop", "<toast>" + std::to_string(i) + "</toast>"));
  }
  auto shown = notifier.shown();
  ASSERT_EQ(shown.size(), HeadlessToastNotifier::kKeptToasts);
  EXPECT_EQ(shown.front().toast_xml, "<toast>3</toast>");
  EXPECT_EQ(notifier.last_shown(), (ShownToast{"Corvan.Desktop", "<toast>" + std::to_string(total - 1) + "</toast>"}));
}

TEST(HeadlessToastNotifier, RefusesAnEmptyIdentity) {
  HeadlessToastNotifier notifier;
  auto shown = notifier.show("", "<toast/>");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "The parameter is incorrect. (0x80070057)");
  EXPECT_TRUE(notifier.shown().empty());
}

}  // namespace
}  // namespace tolv::platform
