// Evaluation follows the published GrowthBook SDK behaviour, JavaScript's
// comparisons included (a number condition matches the string "1", a missing
// attribute reads as null), so a payload means here what it means in the
// vendor's own clients; but objects are equal whatever the order of their
// members, which the cache does not keep.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "gns_feature_flag/feature_rules.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"

namespace tolv::gns_feature_flag {

namespace json = boost::json;

namespace {

// Condition recursion never goes deeper than the JSON nesting that the decoder allows.
constexpr int kMaxConditionDepth = 128;

const json::value& null_value() {
  static const json::value v;
  return v;
}

// The work one evaluation may still do. Every visit of a rule, a condition node or a
// list element costs a step, so a payload whose evaluation would take seconds (or
// forever) runs dry instead.
class Budget {
 public:
  explicit Budget(std::size_t steps) : total_(steps), left_(steps) {}
  // False once the budget is spent; from then on every caller gives up.
  bool take(std::size_t steps = 1) {
    if (steps > left_) {
      left_ = 0;
      spent_ = true;
    } else {
      left_ -= steps;
    }
    return !spent_;
  }
  [[nodiscard]] bool spent() const { return spent_; }
  // `count` times `each` steps, however large the product.
  bool take(std::size_t count, std::size_t each) {
    return take(each != 0 && count > left_ / each ? std::numeric_limits<std::size_t>::max() : count * each);
  }
  void exhaust() { take(std::numeric_limits<std::size_t>::max()); }
  // Whether `steps` could still be taken, without taking them; if not, the budget is
  // spent as taking them would spend it.
  bool covers(std::size_t steps) {
    if (steps > left_) exhaust();
    return !spent_;
  }
  [[nodiscard]] std::size_t used() const { return total_ - left_; }

 private:
  std::size_t total_;
  std::size_t left_;
  bool spent_ = false;
};

// The charges below were measured on the feature-flag bench, so that a step takes
// about 10 ns of the optimised build whatever the work.
//
// Scanning a text a byte at a time (a dotted path, a version's parts, a number's
// digits), or hashing it: an eighth of a step's time a byte.
constexpr std::size_t kScanBytesPerStep = 8;
constexpr std::size_t kHashBytesPerStep = 8;
// Walking a dotted path looks for its dots, which runs ahead a word at a time.
constexpr std::size_t kPathBytesPerStep = 64;
// Each part of a path reads a node elsewhere in memory: an array's element, or a
// member, whose name lies apart from it again.
constexpr std::size_t kIndexSteps = 1;
constexpr std::size_t kMemberSteps = 2;
// Comparing two texts reads both: a step per 256 bytes (texts of different lengths are
// unequal without a read, but their order reads them up to the first difference).
constexpr std::size_t kCompareBytesPerStep = 256;
// Building a text writes memory that is often fresh: where its pages are new, about
// 2.5 ns a byte.
constexpr std::size_t kBuiltBytesPerStep = 4;
// A number's text, written with printf's rules where it is an integer.
constexpr std::size_t kNumberTextSteps = 10;
// An array's text reads its elements elsewhere in memory and keeps a frame to come back to.
constexpr std::size_t kArrayTextSteps = 2;
// A rule's fields lie apart in memory: reading them takes about three steps.
constexpr std::size_t kRuleSteps = 3;
// Starting an evaluation and finding its feature in a tree that is not in the caches.
constexpr std::size_t kEvaluationSteps = 250;

// JavaScript's text of a number (integers without a fraction, others shortest), in `buf`.
std::string_view number_text(double d, std::span<char, 32> buf) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return "0";
  if (std::fabs(d) < 1e21 && d == std::trunc(d)) {
    const int n = std::snprintf(buf.data(), buf.size(), "%.0f", d);
    return {buf.data(), static_cast<std::size_t>(n)};
  }
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  return {buf.data(), r.ptr};
}

// The text of a JSON number of any kind, in `buf`.
std::string_view number_text(const json::value& v, std::span<char, 32> buf) {
  if (v.is_double()) return number_text(v.get_double(), buf);
  const auto r = v.is_int64() ? std::to_chars(buf.data(), buf.data() + buf.size(), v.get_int64())
                              : std::to_chars(buf.data(), buf.data() + buf.size(), v.get_uint64());
  return {buf.data(), r.ptr};
}

// JavaScript's String(v), read a piece at a time without being built: the elements of
// arrays (nested ones too) joined by ",", null elements empty, objects "[object Object]".
// Each value visited costs a step, an array or a double's text more.
class TextPieces {
 public:
  explicit TextPieces(const json::value& v) : top_(&v) {}

  // The next piece (maybe empty), or none at the end or when the budget ran out.
  std::optional<std::string_view> next(Budget& budget) {
    if (top_ != nullptr) {
      const json::value& v = *std::exchange(top_, nullptr);
      if (!budget.take(v.is_array() ? kArrayTextSteps : 1)) return std::nullopt;
      if (const auto* a = v.if_array()) {
        frames_.push_back({a, 0});
        return std::string_view();
      }
      return v.is_null() ? std::string_view("null") : primitive(v, budget);
    }
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next == f.array->size()) {
        frames_.pop_back();
        continue;
      }
      if (f.next > 0 && !f.comma) {
        f.comma = true;
        return std::string_view(",");
      }
      const json::value& e = (*f.array)[f.next++];
      f.comma = false;
      if (!budget.take(e.is_array() ? kArrayTextSteps : 1)) return std::nullopt;
      if (const auto* a = e.if_array()) {
        frames_.push_back({a, 0});
        continue;
      }
      if (!e.is_null()) return primitive(e, budget);
    }
    return std::nullopt;
  }

 private:
  struct Frame {
    const json::array* array;
    std::size_t next;
    bool comma = false;  // the comma before element `next` was given
  };

  std::string_view primitive(const json::value& v, Budget& budget) {
    switch (v.kind()) {
      case json::kind::bool_:
        return v.get_bool() ? "true" : "false";
      case json::kind::string:
        return v.get_string();
      case json::kind::object:
        return "[object Object]";
      case json::kind::double_:
        budget.take(kNumberTextSteps);
        return number_text(v, number_);
      default:
        return number_text(v, number_);
    }
  }

  const json::value* top_;
  std::vector<Frame> frames_;
  std::array<char, 32> number_{};
};

// One text as a single piece.
class OnePiece {
 public:
  explicit OnePiece(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next(Budget& budget) {
    if (done_ || !budget.take()) return std::nullopt;
    done_ = true;
    return text_;
  }

 private:
  std::string_view text_;
  bool done_ = false;
};

// The padded form of a version text (padded_version_string), a part at a time: "v"
// dropped, cut at "+", parts split at "." and "-" and joined by "-", a part of fewer
// than five digits padded with blanks before it, and "-~" after exactly three parts.
// Each part costs a step and its bytes as scanned.
class VersionParts {
 public:
  explicit VersionParts(std::string_view version) {
    if (version.empty()) version = "0";
    if (version.front() == 'v') version.remove_prefix(1);
    rest_ = version;
  }

  std::optional<std::string_view> next(Budget& budget) {
    // The long part after its "-", charged with it.
    if (!pending_.empty()) return std::exchange(pending_, std::string_view());
    if (state_ == State::done) return std::nullopt;
    if (state_ == State::release) {
      state_ = State::done;
      return budget.take() ? std::optional<std::string_view>("-~") : std::nullopt;
    }
    std::size_t cut = 0;
    while (cut < rest_.size() && rest_[cut] != '.' && rest_[cut] != '-' && rest_[cut] != '+') ++cut;
    if (!budget.take(1 + cut / kScanBytesPerStep)) return std::nullopt;
    const std::string_view part = rest_.substr(0, cut);
    const bool last = cut == rest_.size() || rest_[cut] == '+';
    rest_.remove_prefix(last ? rest_.size() : cut + 1);
    ++parts_;
    state_ = !last ? State::parts : parts_ == 3 ? State::release : State::done;
    const bool digits = !part.empty() && part.size() < 5 &&
                        std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::size_t separator = parts_ > 1 ? 1 : 0;
    const std::size_t padding = digits ? 5 - part.size() : 0;
    if (separator + padding + part.size() > sizeof buf_) {
      // A long part (never padded) is read in place.
      if (separator == 0) return part;
      pending_ = part;
      return std::string_view("-");
    }
    std::size_t n = 0;
    if (separator != 0) buf_[n++] = '-';
    n += std::string_view("    ").copy(buf_ + n, padding);
    n += part.copy(buf_ + n, part.size());
    return std::string_view(buf_, n);
  }

 private:
  enum class State { parts, release, done };
  std::string_view rest_;
  std::string_view pending_;
  std::size_t parts_ = 0;
  State state_ = State::parts;
  char buf_[32]{};
};

// Compares the texts two piece sources give, up to their first difference: -1, 0 or 1,
// or none when the budget ran out. Each stretch compared costs a step and its bytes.
template <class A, class B>
std::optional<int> compare_pieces(A& a, B& b, Budget& budget) {
  std::string_view x;
  std::string_view y;
  for (;;) {
    while (x.empty()) {
      const auto piece = a.next(budget);
      if (!piece) break;
      x = *piece;
    }
    while (y.empty()) {
      const auto piece = b.next(budget);
      if (!piece) break;
      y = *piece;
    }
    if (budget.spent()) return std::nullopt;
    if (x.empty() || y.empty()) return x.empty() ? (y.empty() ? 0 : -1) : 1;
    const std::size_t n = std::min(x.size(), y.size());
    if (!budget.take(1 + n / kCompareBytesPerStep)) return std::nullopt;
    if (const int c = x.substr(0, n).compare(y.substr(0, n)); c != 0) return c < 0 ? -1 : 1;
    x.remove_prefix(n);
    y.remove_prefix(n);
  }
}

// With a budget, JavaScript's String(v) built, a step per value and its bytes as written.
// Only a pattern's match needs it whole; everything else reads TextPieces.
std::string js_text(const json::value& v, Budget& budget) {
  std::string out;
  TextPieces pieces(v);
  while (const auto piece = pieces.next(budget)) {
    if (!budget.take(piece->size() / kBuiltBytesPerStep)) break;
    out += *piece;
  }
  return out;
}

bool is_js_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Charged by the caller, by the bytes it reads.
double text_number(std::string_view s) {
  while (!s.empty() && is_js_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_js_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return 0;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "Infinity") return negative ? -INFINITY : INFINITY;
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size() || s.front() == 'i' || s.front() == 'n' ||
      s.front() == 'I' || s.front() == 'N') {
    return NAN;
  }
  return negative ? -d : d;
}

// JavaScript's ToNumber, without building a text: an array's text holds a "," once it
// has two elements, which no number does; with one it is its element's text.
double js_number(const json::value& v, Budget& budget) {
  const json::value* current = &v;
  for (;;) {
    if (!budget.take()) return NAN;
    if (const auto n = json_number(*current)) return *n;
    if (current->is_null()) return 0;
    if (current->is_bool()) return current->get_bool() ? 1 : 0;
    if (const auto* s = current->if_string()) {
      if (!budget.take(s->size() / kScanBytesPerStep)) return NAN;
      return text_number(*s);
    }
    const auto* a = current->if_array();
    if (a == nullptr || a->size() > 1) return NAN;  // an object, or a text with a ","
    if (a->empty()) return 0;
    current = &a->front();
    // An element's text: null is empty (0), true and false are no numbers.
    if (current->is_null()) return 0;
    if (current->is_bool()) return NAN;
  }
}

bool js_truthy(const json::value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.get_bool();
  if (const auto n = json_number(v)) return *n != 0 && !std::isnan(*n);
  if (v.is_string()) return !v.get_string().empty();
  return true;
}

std::size_t text_compare_steps(std::string_view a, std::string_view b) {
  return 1 + (a.size() == b.size() ? a.size() / kCompareBytesPerStep : 0);
}

// What strict_equal costs: a step, and the texts it reads.
std::size_t compare_steps(const json::value& a, const json::value& b) {
  return a.is_string() && b.is_string() ? text_compare_steps(a.get_string(), b.get_string()) : 1;
}

// `===`: objects and arrays are equal only to themselves, which no two JSON values are.
bool strict_equal(const json::value& a, const json::value& b) {
  const auto na = json_number(a);
  const auto nb = json_number(b);
  if (na || nb) return na && nb && *na == *nb;
  if (a.kind() != b.kind()) return false;
  if (a.is_string()) return a.get_string() == b.get_string();
  if (a.is_bool()) return a.get_bool() == b.get_bool();
  return a.is_null();
}

// The member `name` of `o`: a lookup's steps, and the name charged by how the object
// finds it: an object of up to 18 places compares the name with each member of its
// length, a larger one hashes the name a byte at a time and compares it with the member
// it finds.
constexpr std::size_t kLinearObjectPlaces = 18;
const json::value* member(const json::object& o, std::string_view name, Budget& budget) {
  std::size_t steps = kMemberSteps;
  if (o.capacity() <= kLinearObjectPlaces) {
    for (const auto& m : o) steps += m.key().size() == name.size() ? name.size() / kCompareBytesPerStep : 0;
  } else {
    steps += 1 + name.size() / kHashBytesPerStep + name.size() / kCompareBytesPerStep;
  }
  return budget.take(steps) ? o.if_contains(name) : nullptr;
}

// Equality of the texts JSON.stringify would give, whatever the order of members: the
// cache writes them sorted, and a payload read back from it must give the flags it gave.
bool deep_equal(const json::value& a, const json::value& b, Budget& budget) {
  if (!budget.take(compare_steps(a, b))) return false;
  if (a.is_array() && b.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!deep_equal(x[i], y[i], budget)) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    return std::all_of(x.begin(), x.end(), [&](const json::key_value_pair& m) {
      const json::value* other = member(y, m.key(), budget);
      return other != nullptr && deep_equal(m.value(), *other, budget);
    });
  }
  return strict_equal(a, b);
}

// Whether String(actual) is `text`, read up to the first difference.
bool js_text_equals(const json::value& actual, std::string_view text, Budget& budget) {
  if (const auto* s = actual.if_string()) return budget.take(text_compare_steps(*s, text)) && *s == text;
  TextPieces pieces(actual);
  OnePiece expected(text);
  const auto c = compare_pieces(pieces, expected, budget);
  return c && *c == 0;
}

// JavaScript's `<` family on primitives: texts compare as texts, everything else
// as numbers, and NaN compares false. Answers -1, 0, 1, or none for NaN.
std::optional<int> js_compare(const json::value& a, const json::value& b, Budget& budget) {
  const bool a_text = a.is_string() || a.is_array() || a.is_object();
  const bool b_text = b.is_string() || b.is_array() || b.is_object();
  if (a_text && b_text) {
    TextPieces x(a);
    TextPieces y(b);
    return compare_pieces(x, y, budget);
  }
  const double x = js_number(a, budget);
  const double y = js_number(b, budget);
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return x < y ? -1 : (x == y ? 0 : 1);
}

// The order of two values as versions (padded_version_string of their texts; a value
// that is neither a text nor a number reads as ""), read in place up to the first
// difference.
std::optional<int> version_compare(const json::value& a, const json::value& b, Budget& budget) {
  std::array<char, 32> a_number{};
  std::array<char, 32> b_number{};
  const auto text = [&](const json::value& v, std::span<char, 32> buf) -> std::string_view {
    if (const auto* s = v.if_string()) return *s;
    if (json_number(v)) {
      budget.take(v.is_double() ? kNumberTextSteps : 1);
      return number_text(v, buf);
    }
    return {};
  };
  VersionParts x(text(a, a_number));
  VersionParts y(text(b, b_number));
  return compare_pieces(x, y, budget);
}

std::string_view type_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    default:
      return "number";
  }
}

bool is_canonical_index(std::string_view part) {
  if (part.empty() || part.size() > 9) return false;
  if (part.size() > 1 && part.front() == '0') return false;
  return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a condition reads: the attributes, an element of a list, or a prerequisite's
// value as the object {"value": ...}, read in place.
struct Subject {
  const json::value* value = nullptr;
  bool wrapped = false;  // the object {"value": *value}
};

// The value at a dotted path; a missing step reads as null. Looking for the dots reads
// the path; each part is a lookup, a member's as `member` charges it.
const json::value& value_at(const Subject& subject, std::string_view path, Budget& budget) {
  if (!budget.take(path.size() / kPathBytesPerStep)) return null_value();
  const json::value* current = subject.value;
  if (subject.wrapped) {
    const auto dot = path.find('.');
    if (path.substr(0, dot) != "value") return null_value();
    if (dot == std::string_view::npos) return *current;
    path.remove_prefix(dot + 1);
  }
  for (;;) {
    const auto dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    if (const auto* o = current->if_object()) {
      const auto* next = member(*o, part, budget);
      if (next == nullptr) return null_value();
      current = next;
    } else if (const auto* a = current->if_array(); a != nullptr && is_canonical_index(part)) {
      if (!budget.take(kIndexSteps)) return null_value();
      std::size_t index = 0;
      std::from_chars(part.data(), part.data() + part.size(), index);
      if (index >= a->size()) return null_value();
      current = &(*a)[index];
    } else {
      return null_value();
    }
    if (dot == std::string_view::npos) return *current;
    path.remove_prefix(dot + 1);
  }
}

bool is_operator_object(const json::object& o) {
  return !o.empty() && std::all_of(o.begin(), o.end(), [](const auto& m) {
    return !m.key().empty() && m.key().front() == '$';
  });
}

bool contains(const json::array& list, const json::value& v, Budget& budget) {
  for (const auto& e : list) {
    if (!budget.take(compare_steps(e, v))) return false;
    if (strict_equal(e, v)) return true;
  }
  return false;
}

bool is_in(const json::value& actual, const json::array& expected, Budget& budget) {
  if (const auto* a = actual.if_array()) {
    // A step an element, however short the list it is looked for in.
    return std::any_of(a->begin(), a->end(),
                       [&](const json::value& e) { return budget.take() && contains(expected, e, budget); });
  }
  return contains(expected, actual, budget);
}

const json::array& saved_group(const SavedGroups& groups, const json::value& id, Budget& budget) {
  static const json::array empty;
  if (!id.is_string() || !budget.take(id.get_string().size() / kHashBytesPerStep)) return empty;
  const auto it = groups.find(std::string_view(id.get_string()));
  return it == groups.end() ? empty : it->second;
}

// A pattern's compile, charged by what RE2 does for it, as measured with some margin:
// reading the text (a literal byte 0.015 us; another token up to 0.2 us; under case
// folding a letter 0.2 us, but k and s, whose folds reach beyond ASCII, 2 us, and a byte
// of another script 0.7 us; a class of ASCII 1 us, another up to 10 us), building a
// Unicode class such as \pL (up to 0.6 ms), expanding counted
// repetitions before it compiles (x{1000} makes a thousand copies of x, up to 0.1 us
// each, and x{0,1000} a chain of optional copies whose cost grows with its square: up to
// 1.8 ms), and building its two programs, which kPatternMaxMem holds to at most about
// 5,400 and 2,700 instructions of up to 0.15 us each (0.2 us where a class or "." spans
// multi-byte characters, 0.45 us for Unicode classes).
constexpr std::size_t kCompileSteps = 1'000;  // also a first match's automaton set-up
// The first pattern an evaluation uses, compiled or kept: RE2's code and tables are no
// longer in the caches when flags are evaluated again, minutes later (50 us).
constexpr std::size_t kFirstPatternSteps = 5'000;
constexpr std::size_t kCompileStepsPerToken = 30;
constexpr std::size_t kCompileStepsPerLiteralByte = 3;
constexpr std::size_t kCompileStepsPerFoldedLetter = 20;
constexpr std::size_t kCompileStepsPerFoldedLetterBeyondAscii = 200;  // k, K, s, S
constexpr std::size_t kCompileStepsPerFoldedWideByte = 70;
constexpr std::size_t kCompileStepsPerFoldedAsciiClass = 100;
constexpr std::size_t kCompileStepsPerFoldedClass = 1'000;
constexpr std::size_t kCompileStepsPerCopy = 10;
constexpr std::size_t kCompileStepsPerOptionalCopy = 100;  // and its square over 5
constexpr std::size_t kCompileStepsPerUnicodeClass = 65'000;
constexpr std::size_t kCompileStepsPerInstruction = 20;
constexpr std::size_t kCompileStepsPerWideInstruction = 30;
constexpr std::size_t kCompileStepsPerUnicodeInstruction = 45;
constexpr std::size_t kForwardProgramInstructions = 5'500;
constexpr std::size_t kReverseProgramInstructions = 2'750;
// What RE2 holds for a compiled pattern: its programs and match caches, measured at up to
// 1.3 times kPatternMaxMem, and its parse tree, up to about 40 bytes a byte of text and
// 8 KiB a Unicode class.
constexpr std::size_t kPatternHeldBytes = std::size_t{96} << 10;
constexpr std::size_t kPatternTreeBytesPerByte = 64;
constexpr std::size_t kUnicodeClassBytes = std::size_t{16} << 10;
// A match runs RE2's automaton, which past its memory builds a state for nearly every
// byte, or its slower simulation: up to about 2 ns per program instruction and byte of
// text.
constexpr std::size_t kMatchInstructionBytesPerStep = 5;

using util::saturating_add;
using util::saturating_mul;

// What RE2 holds for a pattern of `length` bytes at the least.
std::size_t held_bytes_at_least(std::size_t length) {
  return saturating_add(kPatternHeldBytes, saturating_mul(length, kPatternTreeBytesPerByte));
}

// What a pattern may cost, read from its text before RE2 sees it.
struct PatternCost {
  std::size_t parse_steps = 0;        // everything but building the programs
  std::size_t instruction_steps = 0;  // per instruction of its programs
  std::size_t bytes = 0;              // as counted against kMaxCompiledPatternBytes
  // At most: the programs built up to their limits.
  [[nodiscard]] std::size_t worst_steps() const {
    return saturating_add(parse_steps,
                          (kForwardProgramInstructions + kReverseProgramInstructions) * instruction_steps);
  }
};

// A reading of RE2's syntax only as exact as the charge needs. It counts the tokens, the
// Unicode classes, the copies that counted repetitions make (a group's copies multiplied
// by the repetitions around it) and the optional ones among them, and the literal bytes
// and classes that case folding covers ("(?i)" to the end of its group, "(?i:...)" inside
// its own); multi-byte characters anywhere count for the whole pattern. Errors RE2
// reports are read on.
PatternCost estimate_pattern(std::string_view p) {
  struct Group {
    bool folded = false;  // "i" is on here
    std::size_t nodes = 0;
    std::size_t optional = 0;
    // The last atom's, which a repetition copies.
    std::size_t last_nodes = 0;
    std::size_t last_optional = 0;
  };
  std::vector<Group> groups(1);
  std::size_t tokens = 0;
  std::size_t literal_steps = 0;
  std::size_t folded_class_steps = 0;
  std::size_t unicode_classes = 0;
  std::size_t copies = 0;
  bool wide = false;
  const auto literal = [&](std::string_view bytes) {
    const bool folded = groups.back().folded;
    for (const char b : bytes) {
      const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      const std::size_t steps = !folded                                          ? kCompileStepsPerLiteralByte
                                : b == 'k' || b == 'K' || b == 's' || b == 'S'   ? kCompileStepsPerFoldedLetterBeyondAscii
                                : letter                                         ? kCompileStepsPerFoldedLetter
                                : static_cast<unsigned char>(b) >= 0x80          ? kCompileStepsPerFoldedWideByte
                                                                                 : kCompileStepsPerLiteralByte;
      literal_steps = saturating_add(literal_steps, steps);
    }
  };
  const auto atom = [&](std::size_t nodes, std::size_t optional) {
    Group& g = groups.back();
    g.nodes = saturating_add(g.nodes, nodes);
    g.optional = saturating_add(g.optional, optional);
    g.last_nodes = nodes;
    g.last_optional = optional;
  };
  // The last atom `times` times, `optional` of them optional.
  const auto repeat = [&](std::size_t times, std::size_t optional) {
    Group& g = groups.back();
    const std::size_t more = saturating_mul(g.last_nodes, times - 1);
    const std::size_t more_optional =
        saturating_add(saturating_mul(g.last_optional, times - 1), optional);
    copies = saturating_add(copies, more);
    g.nodes = saturating_add(g.nodes, more);
    g.optional = saturating_add(g.optional, more_optional);
    g.last_nodes = saturating_add(g.last_nodes, more);
    g.last_optional = saturating_add(g.last_optional, more_optional);
  };
  const auto close_group = [&] {
    const Group inner = groups.back();
    groups.pop_back();
    atom(saturating_add(inner.nodes, 1), inner.optional);
  };
  const auto number = [&](std::size_t& j) -> std::optional<std::size_t> {
    const std::size_t from = j;
    std::size_t n = 0;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') n = saturating_add(saturating_mul(n, 10), p[j++] - '0');
    return j > from ? std::optional(n) : std::nullopt;
  };
  // "\pL", "\p{Greek}", "\PN" ... at `i` (the backslash): steps over it.
  const auto unicode_class = [&](std::size_t& i) {
    ++unicode_classes;
    i += 2;
    if (i < p.size() && p[i] == '{') {
      const auto close = p.find('}', i);
      i = close == std::string_view::npos ? p.size() : close + 1;
    } else if (i < p.size()) {
      ++i;
    }
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      ++tokens;
      if (i + 1 < p.size() && (p[i + 1] == 'p' || p[i + 1] == 'P')) {
        unicode_class(i);
      } else if (i + 1 < p.size() && (p[i + 1] == 'D' || p[i + 1] == 'S' || p[i + 1] == 'W')) {
        wide = true;  // everything but an ASCII class
        i += 2;
      } else if (i + 1 < p.size() && p[i + 1] == 'Q') {
        // Literal text up to "\E".
        const auto end = p.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? p.size() : end;
        literal(p.substr(i + 2, stop - (i + 2)));
        atom(stop - (i + 2), 0);
        i = end == std::string_view::npos ? p.size() : end + 2;
        continue;
      } else if (i + 2 < p.size() && p[i + 1] == 'x' && p[i + 2] == '{') {
        wide = true;
        const auto close = p.find('}', i);
        i = close == std::string_view::npos ? p.size() : close + 1;
      } else {
        i += 2;
      }
      atom(1, 0);
    } else if (c == '[') {
      // A class: each byte of it a token, and the Unicode classes in it.
      const std::size_t from = i++;
      if (i < p.size() && p[i] == '^') {
        wide = true;
        ++i;
      }
      if (i < p.size() && p[i] == ']') ++i;
      while (i < p.size() && p[i] != ']') {
        if (p[i] == '\\' && i + 1 < p.size() && (p[i + 1] == 'p' || p[i + 1] == 'P')) {
          unicode_class(i);
        } else if (p[i] == '\\') {
          wide = wide || (i + 1 < p.size() && (p[i + 1] == 'x' || p[i + 1] == 'D' || p[i + 1] == 'S' || p[i + 1] == 'W'));
          i += 2;
        } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
          const auto close = p.find(":]", i + 2);
          i = close == std::string_view::npos ? i + 1 : close + 2;
        } else {
          ++i;
        }
      }
      i = std::min(i + 1, p.size());
      tokens += i - from;
      if (groups.back().folded) {
        // Folding a class of ASCII letters adds a few ranges; a class of other scripts
        // walks the fold tables over its ranges.
        const std::string_view text = p.substr(from, i - from);
        const bool ascii = text.find("\\x") == std::string_view::npos && text.find("\\p") == std::string_view::npos &&
                           text.find("\\P") == std::string_view::npos &&
                           std::none_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; });
        folded_class_steps = saturating_add(folded_class_steps,
                                            ascii ? kCompileStepsPerFoldedAsciiClass : kCompileStepsPerFoldedClass);
      }
      atom(1, 0);
    } else if (c == '(') {
      ++tokens;
      ++i;
      bool folded = groups.back().folded;
      if (i < p.size() && p[i] == '?') {
        // "(?:", "(?P<name>", or flags: "(?i)" sets them to the end of the group it is in
        // and opens none, "(?i:" sets them inside the group it opens.
        std::size_t j = i + 1;
        bool on = true;
        while (j < p.size() && p[j] != ')' && p[j] != ':' && p[j] != '>') {
          if (p[j] == '-') on = false;
          if (p[j] == 'i') folded = on;
          ++j;
        }
        tokens += j - i;
        if (j < p.size() && p[j] == ')') {
          i = j + 1;
          groups.back().folded = folded;
          groups.back().last_nodes = 0;
          groups.back().last_optional = 0;
          continue;
        }
        i = std::min(j + 1, p.size());
      }
      groups.emplace_back().folded = folded;
    } else if (c == ')' && groups.size() > 1) {
      ++tokens;
      ++i;
      close_group();
    } else if (c == '|') {
      ++tokens;
      ++i;
      groups.back().last_nodes = 0;
      groups.back().last_optional = 0;
    } else if (c == '?') {
      ++tokens;
      ++i;
      repeat(1, 1);
    } else if (c == '*' || c == '+') {
      // Compiled as a loop over one copy.
      ++tokens;
      ++i;
    } else if (c == '{') {
      // "{n}", "{n,}" or "{n,m}"; anything else is a literal "{".
      ++tokens;
      std::size_t j = i + 1;
      const auto min = number(j);
      std::optional<std::size_t> max = min;
      if (min && j < p.size() && p[j] == ',') {
        ++j;
        max = number(j);  // none: no upper bound
      }
      if (min && j < p.size() && p[j] == '}') {
        i = j + 1;
        // "{n,}" copies its atom n times before a loop; "{n,m}" m times, m - n of them
        // optional. RE2 refuses a count over 1,000 as it reads it.
        const std::size_t low = std::min<std::size_t>(*min, 1'000);
        const std::size_t high = std::min<std::size_t>(max.value_or(low), 1'000);
        repeat(std::max<std::size_t>({low, high, 1}), max && high > low ? high - low : 0);
      } else {
        literal(p.substr(i, 1));
        ++i;
        atom(1, 0);
      }
    } else if (c == '.' || c == '^' || c == '$') {
      wide = wide || c == '.';
      ++tokens;
      ++i;
      atom(1, 0);
    } else {
      literal(p.substr(i, 1));
      ++i;
      atom(1, 0);
    }
  }
  wide = wide || std::any_of(p.begin(), p.end(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; });
  while (groups.size() > 1) close_group();
  const std::size_t optional = groups.back().optional;
  const std::size_t steps[] = {
      kCompileSteps,
      saturating_mul(tokens, kCompileStepsPerToken),
      literal_steps,
      folded_class_steps,
      saturating_mul(copies, kCompileStepsPerCopy),
      saturating_mul(optional, kCompileStepsPerOptionalCopy),
      saturating_mul(optional, optional) / 5,
      saturating_mul(unicode_classes, kCompileStepsPerUnicodeClass),
  };
  PatternCost cost;
  for (const std::size_t part : steps) cost.parse_steps = saturating_add(cost.parse_steps, part);
  cost.instruction_steps = unicode_classes > 0 ? kCompileStepsPerUnicodeInstruction
                           : wide               ? kCompileStepsPerWideInstruction
                                                : kCompileStepsPerInstruction;
  cost.bytes = saturating_add(held_bytes_at_least(p.size()), saturating_mul(unicode_classes, kUnicodeClassBytes));
  return cost;
}

}  // namespace

struct PatternCache {
  struct Entry {
    std::unique_ptr<const RE2> re;  // null: refused by RE2
    std::size_t program = 0;        // instructions of the larger of its two programs
    std::size_t worst_steps = 0;    // its compile at most, as estimated before it ran
    std::size_t steps = 0;          // its compile, charged at its first use in each evaluation
    std::size_t bytes = 0;          // as counted against kMaxCompiledPatternBytes
    std::uint64_t used = 0;         // the last evaluation that charged it
  };

  std::mutex turn;  // held by one evaluation at a time
  // Keyed by the pattern texts of the payload's tree, which outlives the cache's use.
  std::unordered_map<std::string_view, Entry> entries;
  std::uint64_t evaluation = 0;
  std::size_t held = 0;     // bytes of every entry
  std::size_t current = 0;  // bytes of the entries the current evaluation charged
};

void PatternCacheDeleter::operator()(PatternCache* cache) const noexcept { delete cache; }

PatternCachePtr new_pattern_cache() { return PatternCachePtr(new PatternCache); }

namespace {

// What building the programs cost, as RE2 reports them: their instructions, or their
// limit for a program it gave up on.
std::size_t program_steps(const RE2& re, std::size_t per_instruction) {
  if (!re.ok()) return re.error_code() == RE2::ErrorPatternTooLarge ? kForwardProgramInstructions * per_instruction : 0;
  const int reverse = re.ReverseProgramSize();
  const auto instructions = static_cast<std::size_t>(re.ProgramSize()) +
                            (reverse < 0 ? kReverseProgramInstructions : static_cast<std::size_t>(reverse));
  return instructions * per_instruction;
}

// One evaluation's turn on a payload's pattern cache.
class PatternTurn {
 public:
  explicit PatternTurn(PatternCache& cache) : cache_(cache), lock_(cache.turn) {
    ++cache_.evaluation;
    cache_.current = 0;
  }

  // The pattern compiled, or null when RE2 refuses it (its condition is then false, as
  // for a pattern it cannot read) or the budget ran out. A compile runs only when the
  // budget covers its worst case; then it is charged what it did. Its first use in an
  // evaluation is charged the same whether it is compiled now or was kept from an
  // earlier evaluation: an evaluation's outcome never depends on which ones came before.
  const PatternCache::Entry* find(std::string_view text, Budget& budget) {
    if (!std::exchange(used_any_, true) && !budget.take(kFirstPatternSteps)) return nullptr;
    if (!budget.take(text.size() / kHashBytesPerStep)) return nullptr;
    const auto found = cache_.entries.find(text);
    if (found != cache_.entries.end()) {
      PatternCache::Entry& kept = found->second;
      if (kept.used == cache_.evaluation) return &kept;
      if (!budget.covers(kept.worst_steps) || !room_for(kept.bytes, budget)) return nullptr;
      cache_.current += kept.bytes;
      kept.used = cache_.evaluation;
      budget.take(kept.steps);
      return &kept;
    }
    // Its length alone may rule it out, before reading it takes memory of its own.
    if (!room_for(held_bytes_at_least(text.size()), budget)) return nullptr;
    const PatternCost cost = estimate_pattern(text);
    if (!budget.covers(cost.worst_steps()) || !room_for(cost.bytes, budget)) return nullptr;
    if (cost.bytes > kMaxCompiledPatternBytes - cache_.held) {
      std::erase_if(cache_.entries, [&](const auto& e) { return e.second.used != cache_.evaluation; });
      cache_.held = cache_.current;
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kPatternMaxMem);
    auto re = std::make_unique<const RE2>(text, options);
    // The reverse program too (program_steps asks for it), which a search anchored at
    // the end runs: a match compiles nothing.
    PatternCache::Entry entry{.re = nullptr,
                              .program = 0,
                              .worst_steps = cost.worst_steps(),
                              .steps = cost.parse_steps + program_steps(*re, cost.instruction_steps),
                              .bytes = cost.bytes,
                              .used = cache_.evaluation};
    if (re->ok()) {
      entry.program = static_cast<std::size_t>(std::max(re->ProgramSize(), re->ReverseProgramSize()));
      entry.re = std::move(re);
    }
    const auto& stored = cache_.entries.emplace(text, std::move(entry)).first->second;
    cache_.held += cost.bytes;
    cache_.current += cost.bytes;
    budget.take(stored.steps);
    return &stored;
  }

 private:
  // Whether the patterns of this evaluation leave room for `bytes` more; if not, the
  // evaluation is over budget.
  bool room_for(std::size_t bytes, Budget& budget) {
    if (bytes <= kMaxCompiledPatternBytes - cache_.current) return true;
    budget.exhaust();
    return false;
  }

  PatternCache& cache_;
  std::lock_guard<std::mutex> lock_;
  bool used_any_ = false;
};

// A match is charged its slowest path before it runs. Long texts stay matchable by small
// patterns; capping the text instead would refuse them whatever the pattern.
bool regex_matches(const json::value& pattern, std::string_view actual, PatternTurn& patterns, Budget& budget) {
  if (!pattern.is_string()) return false;
  const auto* compiled = patterns.find(pattern.get_string(), budget);
  if (compiled == nullptr || compiled->re == nullptr) return false;
  const std::size_t work = saturating_mul(actual.size(), compiled->program);
  if (!budget.take(1 + work / kMatchInstructionBytesPerStep)) return false;
  return RE2::PartialMatch(actual, *compiled->re);
}

class ConditionEvaluator {
 public:
  ConditionEvaluator(const SavedGroups& groups, PatternTurn& patterns, Budget& budget)
      : groups_(groups), patterns_(patterns), budget_(budget) {}

  // A condition nested too deep is false as a whole, whatever "$not" makes of its inner
  // part; so is one that spent the budget.
  bool holds(const Subject& object, const json::object& c) const {
    too_deep_ = false;
    const bool result = condition(object, c, 0);
    return result && !too_deep_ && !budget_.spent();
  }

  // An element of "$or", "$nor" or "$and": a step, even when it is no condition.
  bool condition(const Subject& object, const json::value& condition, int depth) const {
    const auto* c = condition.if_object();
    return budget_.take() && c != nullptr && this->condition(object, *c, depth);
  }

  bool condition(const Subject& object, const json::object& c, int depth) const {
    if (depth > kMaxConditionDepth) return too_deep_ = true, false;
    for (const auto& [key, value] : c) {
      if (!budget_.take()) return false;
      if (key == "$or") {
        if (!any_of(object, value, depth)) return false;
      } else if (key == "$nor") {
        if (any_of(object, value, depth)) return false;
      } else if (key == "$and") {
        const auto* list = value.if_array();
        if (list == nullptr) return false;
        for (const auto& item : *list) {
          if (!this->condition(object, item, depth + 1)) return false;
        }
      } else if (key == "$not") {
        if (this->condition(object, value, depth + 1)) return false;
      } else {
        // Walking a long dotted path is work too.
        if (!condition_value(value, value_at(object, key, budget_), depth + 1)) return false;
      }
    }
    return true;
  }

 private:
  bool any_of(const Subject& object, const json::value& conditions, int depth) const {
    const auto* list = conditions.if_array();
    if (list == nullptr) return false;
    if (list->empty()) return true;
    return std::any_of(list->begin(), list->end(),
                       [&](const json::value& c) { return condition(object, c, depth + 1); });
  }

  bool condition_value(const json::value& expected, const json::value& actual, int depth) const {
    if (depth > kMaxConditionDepth) return too_deep_ = true, false;
    if (!budget_.take()) return false;
    if (expected.is_string()) return js_text_equals(actual, expected.get_string(), budget_);
    if (const auto n = json_number(expected)) return js_number(actual, budget_) == *n;
    if (expected.is_bool()) return !actual.is_null() && js_truthy(actual) == expected.get_bool();
    if (expected.is_null()) return actual.is_null();
    const auto* ops = expected.if_object();
    if (ops == nullptr || !budget_.take(ops->size()) || !is_operator_object(*ops)) {
      return deep_equal(actual, expected, budget_);
    }
    for (const auto& [op, value] : *ops) {
      if (!operator_condition(op, actual, value, depth)) return false;
    }
    return true;
  }

  bool operator_condition(std::string_view op, const json::value& actual, const json::value& expected,
                          int depth) const {
    if (!budget_.take()) return false;
    if (op.starts_with("$v")) {
      if (op != "$veq" && op != "$vne" && op != "$vgt" && op != "$vgte" && op != "$vlt" && op != "$vlte") return false;
      const auto c = version_compare(actual, expected, budget_);
      if (!c) return false;
      if (op == "$veq") return *c == 0;
      if (op == "$vne") return *c != 0;
      if (op == "$vgt") return *c > 0;
      if (op == "$vgte") return *c >= 0;
      if (op == "$vlt") return *c < 0;
      return *c <= 0;
    }
    if (op == "$eq" || op == "$ne") {
      if (!budget_.take(compare_steps(actual, expected))) return false;
      return strict_equal(actual, expected) == (op == "$eq");
    }
    if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") {
      const auto c = js_compare(actual, expected, budget_);
      if (!c) return false;
      if (op == "$lt") return *c < 0;
      if (op == "$lte") return *c <= 0;
      if (op == "$gt") return *c > 0;
      return *c >= 0;
    }
    if (op == "$regex") {
      if (const auto* s = actual.if_string()) return regex_matches(expected, *s, patterns_, budget_);
      return regex_matches(expected, js_text(actual, budget_), patterns_, budget_);
    }
    if (op == "$in" || op == "$nin") {
      const auto* list = expected.if_array();
      if (list == nullptr) return false;
      return is_in(actual, *list, budget_) == (op == "$in");
    }
    if (op == "$inGroup") return is_in(actual, saved_group(groups_, expected, budget_), budget_);
    if (op == "$notInGroup") return !is_in(actual, saved_group(groups_, expected, budget_), budget_);
    if (op == "$exists") return js_truthy(expected) ? !actual.is_null() : actual.is_null();
    if (op == "$type") return expected.is_string() && type_name(actual) == expected.get_string();
    if (op == "$not") return !condition_value(expected, actual, depth + 1);
    if (op == "$size") {
      const auto* a = actual.if_array();
      return a != nullptr && condition_value(expected, json::value(static_cast<std::int64_t>(a->size())), depth + 1);
    }
    if (op == "$elemMatch") return elem_match(actual, expected, depth + 1);
    if (op == "$all") {
      const auto* a = actual.if_array();
      const auto* e = expected.if_array();
      if (a == nullptr || e == nullptr) return false;
      return std::all_of(e->begin(), e->end(), [&](const json::value& want) {
        return std::any_of(a->begin(), a->end(),
                           [&](const json::value& have) { return condition_value(want, have, depth + 1); });
      });
    }
    return false;  // an operator this evaluator does not know
  }

  bool elem_match(const json::value& actual, const json::value& expected, int depth) const {
    const auto* a = actual.if_array();
    const auto* e = expected.if_object();
    if (a == nullptr || e == nullptr || !budget_.take(e->size())) return false;
    const bool ops = is_operator_object(*e);
    return std::any_of(a->begin(), a->end(), [&](const json::value& item) {
      return ops ? condition_value(expected, item, depth) : condition(Subject{&item}, expected, depth);
    });
  }

  const SavedGroups& groups_;
  PatternTurn& patterns_;
  Budget& budget_;
  mutable bool too_deep_ = false;
};

bool in_range(double n, const BucketRange& r) { return n >= r.start && n < r.end; }

// The attribute's value as hashed; empty when absent or falsy.
std::string hash_value(const json::value& attributes, std::string_view attribute, Budget& budget) {
  const auto* o = attributes.if_object();
  const auto* v = o == nullptr ? nullptr : member(*o, attribute.empty() ? std::string_view("id") : attribute, budget);
  if (v == nullptr || !js_truthy(*v)) return {};
  return js_text(*v, budget);
}

// A rule's seed is hashed afresh each time (a feature key shared by many rules
// included), charged by its length.
std::optional<double> charged_bucket_hash(std::string_view seed, std::string_view value, std::int64_t version,
                                          Budget& budget) {
  if (!budget.take((seed.size() + value.size()) / kHashBytesPerStep)) return std::nullopt;
  return bucket_hash(seed, value, version);
}

bool filtered_out(const TreeVector<RuleFilter>& filters, const json::value& attributes, Budget& budget) {
  for (const auto& f : filters) {
    if (!budget.take(1 + f.ranges.size())) return true;
    const std::string value = hash_value(attributes, f.attribute, budget);
    if (value.empty()) return true;
    const auto n = charged_bucket_hash(f.seed, value, f.hash_version == 0 ? 2 : f.hash_version, budget);
    if (!n) return true;
    if (std::none_of(f.ranges.begin(), f.ranges.end(), [&](const BucketRange& r) { return in_range(*n, r); })) {
      return true;
    }
  }
  return false;
}

bool in_rollout(const FeatureRule& rule, std::string_view feature_key, const json::value& attributes,
                Budget& budget) {
  if (!rule.range && !rule.coverage) return true;
  if (!rule.range && *rule.coverage == 0) return false;
  const std::string value = hash_value(attributes, rule.hash_attribute, budget);
  if (value.empty()) return false;
  const auto n = charged_bucket_hash(rule.seed.empty() ? feature_key : std::string_view(rule.seed), value,
                                     rule.hash_version == 0 ? 1 : rule.hash_version, budget);
  if (!n) return false;
  if (rule.range) return in_range(*n, *rule.range);
  return *n <= *rule.coverage;
}

struct Evaluation {
  Evaluation(const FeatureRules& r, const json::value& a, std::size_t steps)
      : rules(r), attributes(a), budget(steps), patterns(*r.patterns), conditions(r.saved_groups, patterns, budget) {}

  const FeatureRules& rules;
  const json::value& attributes;
  Budget budget;
  PatternTurn patterns;
  ConditionEvaluator conditions;
  std::vector<std::string_view> stack;
  // A prerequisite's value, worked out once: a feature that many parents share costs
  // one evaluation, not one per path. Held by the rules, read in place.
  std::unordered_map<std::string_view, const json::value*> prerequisites;
};

// The variation an experiment rule assigns, when the user is in it and the
// variation does not pass through.
const json::value* experiment_value(Evaluation& e, const FeatureRule& rule, std::string_view feature_key) {
  const auto& variations = *rule.variations;
  if (variations.size() < 2) return nullptr;
  // Its ranges are worked out and searched: a step per variation and range.
  if (!e.budget.take(variations.size() + (rule.ranges ? rule.ranges->size() : 0))) return nullptr;
  const std::string_view key = rule.key.empty() ? feature_key : std::string_view(rule.key);
  const auto chosen = [&](std::int64_t index) -> const json::value* {
    if (index < 0 || static_cast<std::size_t>(index) >= variations.size()) return nullptr;
    const auto i = static_cast<std::size_t>(index);
    if (i < rule.passthrough.size() && rule.passthrough[i]) return nullptr;
    return &variations[i];
  };
  if (!e.budget.take(key.size() / kHashBytesPerStep)) return nullptr;
  if (const auto forced = e.rules.forced_variations.find(key); forced != e.rules.forced_variations.end()) {
    return chosen(forced->second);
  }
  const std::string value = hash_value(e.attributes, rule.hash_attribute, e.budget);
  if (value.empty()) return nullptr;
  if (rule.filters) {
    if (filtered_out(*rule.filters, e.attributes, e.budget)) return nullptr;
  } else if (rule.namespace_) {
    std::string seed = "__";
    seed += rule.namespace_->id;
    const auto n = charged_bucket_hash(seed, value, 1, e.budget);
    if (!n || !in_range(*n, {rule.namespace_->start, rule.namespace_->end})) return nullptr;
  }
  if (rule.condition && !e.conditions.holds(Subject{&e.attributes}, *rule.condition)) return nullptr;
  const auto n = charged_bucket_hash(rule.seed.empty() ? key : std::string_view(rule.seed), value,
                                     rule.hash_version == 0 ? 1 : rule.hash_version, e.budget);
  if (!n) return nullptr;
  std::vector<BucketRange> equal;
  std::span<const BucketRange> ranges;
  if (rule.ranges) {
    ranges = *rule.ranges;
  } else {
    equal = bucket_ranges(variations.size(), rule.coverage.value_or(1.0),
                          rule.weights ? std::span<const double>(*rule.weights) : std::span<const double>());
    ranges = equal;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (in_range(*n, ranges[i])) return chosen(static_cast<std::int64_t>(i));
  }
  return nullptr;
}

// A feature's value; null with `cyclic` for a prerequisite chain that comes back to a
// feature under evaluation or nests too deep, which makes the whole evaluation null.
struct FeatureResult {
  const json::value* value = &null_value();
  bool cyclic = false;
};

FeatureResult evaluate(Evaluation& e, std::string_view key);

// The value a parent condition reads as {"value": ...}, from the memo when the
// prerequisite was evaluated before; none when the chain is cyclic.
// `id` is a parent condition's, held by the rules for longer than the evaluation.
const json::value* prerequisite(Evaluation& e, std::string_view id) {
  if (!e.budget.take(id.size() / kHashBytesPerStep)) return &null_value();
  if (const auto known = e.prerequisites.find(id); known != e.prerequisites.end()) return known->second;
  const FeatureResult result = evaluate(e, id);
  if (result.cyclic) return nullptr;
  return e.prerequisites.emplace(id, result.value).first->second;
}

FeatureResult evaluate(Evaluation& e, std::string_view key) {
  // Looking for the key among those under evaluation compares it with each of them: a
  // step each, and its bytes.
  if (!e.budget.take() || !e.budget.take(e.stack.size(), 1 + key.size() / kCompareBytesPerStep)) return {};
  if (std::find(e.stack.begin(), e.stack.end(), key) != e.stack.end() || e.stack.size() > kMaxPrerequisiteDepth) {
    return {&null_value(), true};
  }
  const auto it = e.rules.features.find(key);
  if (it == e.rules.features.end()) return {};
  e.stack.push_back(key);
  struct Pop {
    std::vector<std::string_view>& stack;
    ~Pop() { stack.pop_back(); }
  } pop{e.stack};
  for (const auto& rule : it->second.rules) {
    if (!e.budget.take(kRuleSteps)) return {};
    bool skip = false;
    for (const auto& parent : rule.parent_conditions) {
      if (!e.budget.take()) return {};
      const json::value* value = prerequisite(e, parent.id);
      if (value == nullptr) return {&null_value(), true};
      if (e.budget.spent()) return {};
      if (!e.conditions.holds(Subject{.value = value, .wrapped = true}, parent.condition)) {
        if (parent.gate) return {};
        skip = true;
        break;
      }
    }
    if (skip) continue;
    if (rule.filters && filtered_out(*rule.filters, e.attributes, e.budget)) continue;
    if (rule.force) {
      if (rule.condition && !e.conditions.holds(Subject{&e.attributes}, *rule.condition)) continue;
      if (!in_rollout(rule, key, e.attributes, e.budget)) continue;
      return {&*rule.force};
    }
    if (!rule.variations) continue;
    if (const auto* v = experiment_value(e, rule, key)) return {v};
  }
  return {&it->second.default_value};
}

}  // namespace

std::uint32_t fnv1a32(std::string_view text) {
  std::uint32_t h = 0x811c9dc5u;
  const auto mix = [&](std::uint32_t unit) {
    h ^= unit;
    h *= 16777619u;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto unsigned_byte = static_cast<unsigned char>(text[i]);
    if (unsigned_byte < 0x80) {
      mix(unsigned_byte);
      ++i;
      continue;
    }
    const auto decoded = util::decode_utf8_at(text, i);
    if (decoded.length == 0) {
      mix(util::kReplacementCharacter);  // as a text decoder reads a broken byte
      ++i;
      continue;
    }
    const char32_t c = decoded.code_point;
    if (c >= 0x10000) {
      mix(0xd800u + ((c - 0x10000) >> 10));
      mix(0xdc00u + ((c - 0x10000) & 0x3ff));
    } else {
      mix(c);
    }
    i += decoded.length;
  }
  return h;
}

std::optional<double> bucket_hash(std::string_view seed, std::string_view value, std::int64_t version) {
  if (version == 1) {
    std::string text(value);
    text += seed;
    return static_cast<double>(fnv1a32(text) % 1000) / 1000;
  }
  if (version == 2) {
    std::string text(seed);
    text += value;
    return static_cast<double>(fnv1a32(std::to_string(fnv1a32(text))) % 10000) / 10000;
  }
  return std::nullopt;
}

std::string padded_version_string(std::string_view version) {
  Budget unlimited(std::numeric_limits<std::size_t>::max());
  VersionParts parts(version);
  std::string out;
  while (const auto piece = parts.next(unlimited)) out += *piece;
  return out;
}

bool evaluate_condition(const json::value& object, const json::object& condition, const SavedGroups& saved_groups) {
  Budget budget(kEvaluationStepBudget);
  PatternCache cache;
  PatternTurn patterns(cache);
  return ConditionEvaluator(saved_groups, patterns, budget).holds(Subject{&object}, condition);
}

std::vector<BucketRange> bucket_ranges(std::size_t variations, double coverage, std::span<const double> weights) {
  coverage = std::clamp(coverage, 0.0, 1.0);
  std::vector<double> w(variations, variations == 0 ? 0.0 : 1.0 / static_cast<double>(variations));
  if (weights.size() == variations) {
    double total = 0;
    for (double x : weights) total += x;
    if (total >= 0.99 && total <= 1.01) w.assign(weights.begin(), weights.end());
  }
  std::vector<BucketRange> out;
  out.reserve(variations);
  double cumulative = 0;
  for (double x : w) {
    const double start = cumulative;
    cumulative += x;
    out.push_back({start, start + coverage * x});
  }
  return out;
}

FeatureEvaluation evaluate_feature_within(const FeatureRules& rules, std::string_view key,
                                          const json::value& attributes, std::size_t steps) {
  // Whatever throws inside (an allocation that fails) ends the evaluation as the budget
  // does: the caller's task goes on.
  try {
    Evaluation e(rules, attributes, steps);
    e.budget.take(kEvaluationSteps);
    const FeatureResult result = evaluate(e, key);
    if (e.budget.spent()) return {.value = &null_value(), .over_budget = true, .steps = e.budget.used()};
    return {.value = result.value, .over_budget = false, .steps = e.budget.used()};
  } catch (const std::exception&) {
    return {.value = &null_value(), .over_budget = true, .steps = steps};
  }
}

json::value evaluate_feature(const FeatureRules& rules, std::string_view key, const json::value& attributes) {
  // In the default storage: the rules' own may be full.
  return json::value(*evaluate_feature_within(rules, key, attributes).value, json::storage_ptr());
}

}  // namespace tolv::gns_feature_flag
