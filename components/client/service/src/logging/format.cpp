/*
 * Renders an event as one text line: timestamp, right-aligned level name, target, message, then
 * name=value fields. Target, message and field names go through append_plain, which escapes only
 * control bytes. Text values are quoted and escaped when needs_quotes asks for it. Values that
 * redacted flags are replaced with kRedacted. Colour escapes wrap each part only when requested.
 * field_display applies the same redaction rule but returns bare text.
 */
#include "logging/format.hpp"
#include "util/ascii.hpp"

#include <array>

namespace tolv::logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Values outside the five enumerators get no colour.
std::string_view level_color(Level level) {
  switch (level) {
    case Level::kError: return "\x1b[31m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kTrace: return "\x1b[35m";
  }
  return "";
}

// Quotes empty text, and text containing a space or control byte, DEL, a quote, a backslash or
// '='. This way a value can't be read as further fields. Bytes from 0x80 up pass unquoted. For "no
// route to host" the spaces force quotes.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '=') return true;
  }
  return false;
}

// Control characters never reach a line raw: a value can't start a forged line.
void append_escaped(fmt::memory_buffer& out, std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append(std::string_view("\\\"")); break;
      case '\\': out.append(std::string_view("\\\\")); break;
      case '\n': out.append(std::string_view("\\n")); break;
      case '\r': out.append(std::string_view("\\r")); break;
      case '\t': out.append(std::string_view("\\t")); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// Escapes control bytes only. Quotes, backslashes and '=' pass through unchanged, because these
// parts are never quoted.
void append_plain(fmt::memory_buffer& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      append_escaped(out, std::string_view(reinterpret_cast<const char*>(&c), 1));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// A text field with a secret-looking name is hidden, but numbers and booleans are not, so
// token_count=2 stays readable.
bool redacted(const Field& f) {
  return f.value.kind() == FieldValue::Kind::kSecret ||
         (f.value.kind() == FieldValue::Kind::kText && is_secret_field_name(f.name));
}

void append_value(fmt::memory_buffer& out, const Field& f) {
  if (redacted(f)) {
    out.append(kRedacted);
    return;
  }
  const FieldValue& v = f.value;
  switch (v.kind()) {
    case FieldValue::Kind::kInt: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); break;
    case FieldValue::Kind::kUint: fmt::format_to(std::back_inserter(out), "{}", v.as_uint()); break;
    case FieldValue::Kind::kDouble: fmt::format_to(std::back_inserter(out), "{}", v.as_double()); break;
    case FieldValue::Kind::kBool: out.append(std::string_view(v.as_bool() ? "true" : "false")); break;
    case FieldValue::Kind::kText:
      if (needs_quotes(v.as_text())) {
        out.push_back('"');
        append_escaped(out, v.as_text());
        out.push_back('"');
      } else {
        out.append(v.as_text());
      }
      break;
    case FieldValue::Kind::kSecret: out.append(kRedacted); break;
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "?";
}

// Matches by suffix after lowering ASCII letters, so "Authorization" and "local_api_token" both
// count. Names longer than 64 bytes keep only their last 64, which is enough because every suffix
// is shorter.
bool is_secret_field_name(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {"token", "password", "secret", "credential",
                                                   "credentials", "authorization", "api_key"};
  std::array<char, 64> lower{};
  if (name.size() > lower.size()) name = name.substr(name.size() - lower.size());
  for (std::size_t i = 0; i < name.size(); ++i) lower[i] = util::ascii_lower(name[i]);
  const std::string_view l(lower.data(), name.size());
  for (auto suffix : kSuffixes) {
    if (l.ends_with(suffix)) return true;
  }
  return false;
}

namespace {

// The time stamp text in `buf`; its length, or 0 when it did not fit.
std::size_t timestamp_into(std::array<char, 38>& buf, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Flooring to milliseconds truncates rather than rounds: a fraction of .123999999 gives .123.
  const auto ms = floor<milliseconds>(now);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  const auto end = fmt::format_to_n(buf.data(), buf.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                                    static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                    static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                    hms.minutes().count(), hms.seconds().count(),
                                    hms.subseconds().count());
  // format_to_n reports the full length it wanted. A length above the buffer means the text was
  // cut, and 0 makes callers print "<unknown time>".
  return end.size > buf.size() ? 0 : end.size;
}

}  // namespace

std::string format_log_timestamp(std::chrono::system_clock::time_point now) {
  std::array<char, 38> buf{};
  const std::size_t n = timestamp_into(buf, now);
  if (n == 0) return "<unknown time>";
  return std::string(buf.data(), n);
}

void append_event_line(fmt::memory_buffer& out, const Event& event,
                       std::chrono::system_clock::time_point now, bool color) {
  // Built in a fixed buffer first, then copied to the line.
  std::array<char, 38> ts{};
  const std::size_t ts_len = timestamp_into(ts, now);
  if (color) out.append(kDim);
  out.append(ts_len == 0 ? std::string_view("<unknown time>") : std::string_view(ts.data(), ts_len));
  if (color) out.append(kReset);
  out.push_back(' ');
  if (color) out.append(level_color(event.level));
  // Pads the level name to five characters, so "INFO" becomes " INFO" and lines up with "ERROR".
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(event.level));
  if (color) out.append(kReset);
  out.push_back(' ');
  if (color) out.append(kDim);
  append_plain(out, event.target);
  out.push_back(':');
  if (color) out.append(kReset);
  out.push_back(' ');
  append_plain(out, event.message);
  for (const Field& f : event.fields) {
    out.push_back(' ');
    if (color) out.append(kItalic);
    append_plain(out, f.name);
    if (color) out.append(kReset);
    if (color) out.append(kDim);
    out.push_back('=');
    if (color) out.append(kReset);
    // Values go through append_value, which quotes and escapes; names go through append_plain,
    // which does neither.
    append_value(out, f);
  }
  out.push_back('\n');
}

std::string field_display(const Field& field) {
  // Redaction is checked before the kind, so secrets and secret-named text return here. Other text
  // is returned without quotes or escapes.
  if (redacted(field)) return std::string(kRedacted);
  const FieldValue& v = field.value;
  switch (v.kind()) {
    case FieldValue::Kind::kInt: return fmt::format("{}", v.as_int());
    case FieldValue::Kind::kUint: return fmt::format("{}", v.as_uint());
    case FieldValue::Kind::kDouble: return fmt::format("{}", v.as_double());
    case FieldValue::Kind::kBool: return v.as_bool() ? "true" : "false";
    case FieldValue::Kind::kText: return std::string(v.as_text());
    case FieldValue::Kind::kSecret: return std::string(kRedacted);
  }
  return {};
}

}  // namespace tolv::logging
