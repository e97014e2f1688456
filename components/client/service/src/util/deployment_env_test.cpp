/*
 * Checks the environment rules through the pure *_from functions with case tables. The cached
 * getters are checked only for a stable value and address after the environment changes.
 */
#include "util/deployment_env.hpp"

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

TEST(DeploymentEnv, BrandAndSlug) {
  struct Case {
    std::optional<std::string_view> env;
    std::string_view brand;
    std::string_view slug;
  };
  // The brand keeps the trimmed text as it is; only the slug lowers and collapses it. Invalid
  // UTF-8 sends both to the defaults.
  const Case cases[] = {
      {std::nullopt, "TOLV", "tolv"},
      {"   ", "TOLV", "tolv"},
      {"Tolv Beta", "Tolv Beta", "tolv-beta"},
      {" ** Tolv ** ", "** Tolv **", "tolv"},
      {"!!!", "!!!", "tolv"},
      {"Tolv__Beta--2", "Tolv__Beta--2", "tolv-beta-2"},
      {"Caf\u00e9 Tolv", "Caf\u00e9 Tolv", "caf-tolv"},
      {"\u212Aelvin", "\u212Aelvin", "kelvin"},  // the Kelvin sign lowers to an ASCII k
      {"\u0130stanbul", "\u0130stanbul", "i-stanbul"},
      {"\xff\xfe", "TOLV", "tolv"},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brand_from(c.env), c.brand) << c.env.value_or("<unset>");
    EXPECT_EQ(slug_from(c.env), c.slug) << c.env.value_or("<unset>");
  }
}

TEST(DeploymentEnv, DesktopVersion) {
  EXPECT_EQ(desktop_version_from(std::nullopt), "0.1.0");
  EXPECT_EQ(desktop_version_from(" \t"), "0.1.0");
  EXPECT_EQ(desktop_version_from(" 1.4.2 "), "1.4.2");
}

TEST(DeploymentEnv, NotificationAppId) {
  struct Case {
    std::optional<std::string_view> option;
    std::optional<std::string_view> corvan_env;
    std::string_view id;
  };
  // An explicit option beats CORVAN_ENV, and a blank option counts as absent. Only the words local
  // and dev, in any case, pick a variant id.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "lumisk.desktop"},
      {std::nullopt, " Local ", "lumisk.desktop.local"},
      {std::nullopt, "DEV", "lumisk.desktop.dev"},
      {std::nullopt, "development", "lumisk.desktop"},
      {std::nullopt, "prod", "lumisk.desktop"},
      {"  ", "dev", "lumisk.desktop.dev"},
      {" com.example.app ", "dev", "com.example.app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_app_id_from(c.option, c.corvan_env), c.id)
        << c.option.value_or("<none>") << " / " << c.corvan_env.value_or("<unset>");
  }
}

TEST(DeploymentEnv, NotificationProductName) {
  struct Case {
    std::optional<std::string_view> option;
    std::string_view name;
  };
  // Covers the suffix rules: case-insensitive matching, trimming first, a name starting with a
  // dash kept whole, and a suffix that merely starts with dev kept.
  const Case cases[] = {
      {std::nullopt, "TOLV"}, {"   ", "TOLV"},       {"Tolv-Dev", "Tolv"},     {" Tolv-local ", "Tolv"},
      {"-dev", "-dev"},       {"Tolv-devx", "Tolv-devx"}, {"A-B-LOCAL", "A-B"}, {"Tolv", "Tolv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_product_name_from(c.option, "TOLV"), c.name) << c.option.value_or("<none>");
  }
}

// product_slug is called first so the static is already built; the later setenv must then change
// neither the string nor its address.
TEST(DeploymentEnv, CachedValuesAreStable) {
  const std::string& first = product_slug();
  ::setenv("VITE_PRODUCT_BRAND", "Changed Later", 1);
  EXPECT_EQ(&product_slug(), &first);
  EXPECT_EQ(product_slug(), first);
  ::unsetenv("VITE_PRODUCT_BRAND");
}

}  // namespace
}  // namespace tolv::util
