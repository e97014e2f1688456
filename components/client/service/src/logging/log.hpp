#pragma once
// Structured log events: a level, a target named after the module
// ("tolv_service::runtime"), a fixed message and named fields.
//
//   TOLV_INFO("tolv_service::runtime", "core runtime started");
//   TOLV_WARN("tolv_service", "process runtime shutdown failed", {{"error", text}});
//
// When the level is filtered out for the target, the field expressions are not
// evaluated. Field values are borrowed for the duration of the call only.
//
// Credentials never reach a line: wrap a value in `logging::Secret` to log only that
// it exists, and any text field whose name ends in "token", "password", "secret",
// "credential", "authorization" or "api_key" is redacted as well.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tolv::logging {

enum class Level : std::uint8_t { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level);

// A credential or other value that must not be written; it is shown as "[redacted]".
struct Secret {
  explicit Secret(std::string_view) {}
};

inline constexpr std::string_view kRedacted = "[redacted]";

class FieldValue {
 public:
  enum class Kind : std::uint8_t { kInt, kUint, kDouble, kBool, kText, kSecret };

  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  FieldValue(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FieldValue(T v) : kind_(Kind::kUint), u_(v) {}
  template <std::floating_point T>
  FieldValue(T v) : kind_(Kind::kDouble), d_(static_cast<double>(v)) {}
  FieldValue(bool v) : kind_(Kind::kBool), b_(v) {}
  FieldValue(std::string_view v) : kind_(Kind::kText), s_(v) {}
  FieldValue(const char* v) : kind_(Kind::kText), s_(v) {}
  FieldValue(const std::string& v) : kind_(Kind::kText), s_(v) {}
  FieldValue(Secret) : kind_(Kind::kSecret) {}
  FieldValue(char) = delete;  // a character is neither a number nor text here

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::int64_t as_int() const { return i_; }
  [[nodiscard]] std::uint64_t as_uint() const { return u_; }
  [[nodiscard]] double as_double() const { return d_; }
  [[nodiscard]] bool as_bool() const { return b_; }
  [[nodiscard]] std::string_view as_text() const { return s_; }

 private:
  Kind kind_;
  union {
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    bool b_;
  };
  std::string_view s_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

// Whether a text field of this name is treated as a credential.
[[nodiscard]] bool is_secret_field_name(std::string_view name);

namespace detail {
// The most verbose level any installed logger or capture can accept (0: none).
extern std::atomic<std::uint8_t> g_max_level;
[[nodiscard]] bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

// Whether an event of this level and target would go anywhere.
[[nodiscard]] inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::enabled_slow(level, target);
}

// Emits one event; never blocks on the log file and never throws.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;
// The same with fields gathered at run time (callers check `enabled` first).
void emit_fields(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) noexcept;

}  // namespace tolv::logging

#define TOLV_LOG(level, target, message, ...)                                           \
  do {                                                                                  \
    if (::tolv::logging::enabled((level), (target))) {                                  \
      ::tolv::logging::emit((level), (target), (message)__VA_OPT__(, ) __VA_ARGS__);    \
    }                                                                                   \
  } while (false)

#define TOLV_ERROR(target, message, ...) \
  TOLV_LOG(::tolv::logging::Level::kError, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TOLV_WARN(target, message, ...) \
  TOLV_LOG(::tolv::logging::Level::kWarn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TOLV_INFO(target, message, ...) \
  TOLV_LOG(::tolv::logging::Level::kInfo, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TOLV_DEBUG(target, message, ...) \
  TOLV_LOG(::tolv::logging::Level::kDebug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TOLV_TRACE(target, message, ...) \
  TOLV_LOG(::tolv::logging::Level::kTrace, target, message __VA_OPT__(, ) __VA_ARGS__)
