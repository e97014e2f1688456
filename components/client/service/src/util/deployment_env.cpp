/*
 * Derives deployment settings from environment variables and falls back to built-in defaults. The
 * public getters read a variable once into a function-local static, so the value is fixed after
 * first use. The notification resolvers read CORVAN_ENV and take the given option on every call.
 * The *_from functions hold the rules and take raw values, so they can be tested without touching
 * the environment.
 */
#include "util/deployment_env.hpp"

#include <cstdlib>

#include "util/text_trim.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace tolv::util {
namespace {

// nullopt only when the variable is unset; a set but empty variable yields an empty view, which
// usable then rejects.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The trimmed value when it is set, valid UTF-8 and not blank.
std::optional<std::string_view> usable(std::optional<std::string_view> value) {
  // Invalid UTF-8 anywhere in the raw value rejects the whole value, so the caller falls back to
  // its default.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Appends the lower-case form of one code point as the slug sees it: ASCII letters and
// digits are kept, everything else is a separator. Of the non-ASCII letters only the
// Kelvin sign lowers to an ASCII letter; U+0130 lowers to "i" and a combining dot.
void append_slug_chars(std::string& out, char32_t cp) {
  auto separator = [&] {
    // Never writes a leading dash or two dashes in a row, so runs of separators collapse:
    // "Tolv__Beta--2" gives "tolv-beta-2".
    if (!out.empty() && out.back() != '-') out += '-';
  };
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      separator();
    }
  } else if (cp == 0x212A) {
    out += 'k';
  } else if (cp == 0x0130) {
    out += 'i';
    separator();
  } else {
    separator();
  }
}

}  // namespace

std::string brand_from(std::optional<std::string_view> value) {
  if (auto v = usable(value)) return std::string(*v);
  return std::string(kDefaultProductBrand);
}

std::string slug_from(std::optional<std::string_view> value) {
  const std::string_view source = usable(value).value_or(kDefaultProductSlug);
  std::string out;
  // `source` is valid UTF-8 (checked by `usable`, or the ASCII default).
  for (std::size_t i = 0; i < source.size();) {
    const Utf8Sequence s = decode_utf8_at(source, i);
    append_slug_chars(out, s.code_point);
    // A zero length is stepped over as one byte, so the loop always advances.
    i += s.length == 0 ? 1 : s.length;
  }
  // Only a trailing dash can remain, since separator() never writes one first: " ** Tolv ** "
  // becomes "tolv-" here and then "tolv".
  if (!out.empty() && out.back() == '-') out.pop_back();
  // A value with no ASCII letter or digit, such as "!!!", leaves nothing, and the default slug is
  // used instead.
  if (out.empty()) return std::string(kDefaultProductSlug);
  return out;
}

std::string desktop_version_from(std::optional<std::string_view> value) {
  if (auto v = usable(value)) return std::string(*v);
  return std::string(kDefaultDesktopVersion);
}

std::string notification_app_id_from(std::optional<std::string_view> option,
                                     std::optional<std::string_view> corvan_env) {
  // The option is only trimmed, with no UTF-8 check, and it wins over the environment whenever it
  // is not blank.
  if (option) {
    const std::string_view trimmed = trim_white_space(*option);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (corvan_env && is_valid_utf8(*corvan_env)) {
    const std::string_view e = trim_white_space(*corvan_env);
    // Matched case-insensitively after trimming, so " Local " and "DEV" count, while "development"
    // falls through to the default.
    if (equals_ascii_ignore_case(e, "local")) return "lumisk.desktop.local";
    if (equals_ascii_ignore_case(e, "dev")) return "lumisk.desktop.dev";
  }
  return std::string(kDefaultNotificationAppId);
}

std::string notification_product_name_from(std::optional<std::string_view> option, std::string_view brand) {
  if (option) {
    const std::string_view name = trim_white_space(*option);
    if (!name.empty()) {
      const std::size_t dash = name.rfind('-');
      // Only the part after the last dash is tested. A dash at position 0 is ignored, so "-dev"
      // stays whole, while "A-B-LOCAL" gives "A-B".
      if (dash != std::string_view::npos && dash != 0) {
        const std::string_view suffix = name.substr(dash + 1);
        if (equals_ascii_ignore_case(suffix, "local") || equals_ascii_ignore_case(suffix, "dev")) {
          return std::string(name.substr(0, dash));
        }
      }
      return std::string(name);
    }
  }
  return std::string(brand);
}

const std::string& product_brand() {
  static const std::string value = brand_from(env("VITE_PRODUCT_BRAND"));
  return value;
}

const std::string& product_slug() {
  static const std::string value = slug_from(env("VITE_PRODUCT_BRAND"));
  return value;
}

const std::string& desktop_version() {
  static const std::string value = desktop_version_from(env("CORVAN_DESKTOP_VERSION"));
  return value;
}

std::string resolve_notification_app_id(std::optional<std::string_view> option) {
  return notification_app_id_from(option, env("CORVAN_ENV"));
}

std::string resolve_notification_product_name(std::optional<std::string_view> option) {
  return notification_product_name_from(option, product_brand());
}

}  // namespace tolv::util
