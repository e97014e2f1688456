#pragma once
// One-line text of an error and its chain of causes, for log fields and stored
// messages: "connect failed: timed out".

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolv::util {

// An error with a display text and an optional cause. `cause()` returns a pointer to
// the cause (nullptr for none); the cause offers the same two operations, and so on.
// `display()` may return a std::string or anything else that views as text.
template <class E>
concept ErrorWithCause = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string_view>;
  requires std::is_pointer_v<decltype(e.cause())>;
  { e.cause()->display() } -> std::convertible_to<std::string_view>;
  { e.cause()->cause() } -> std::convertible_to<decltype(e.cause())>;
};

// A plain immutable error chain; copies share the causes.
class ErrorChain {
 public:
  explicit ErrorChain(std::string message) : message_(std::move(message)) {}
  ErrorChain(std::string message, ErrorChain cause)
      : message_(std::move(message)), cause_(std::make_shared<const ErrorChain>(std::move(cause))) {}

  [[nodiscard]] const std::string& display() const { return message_; }
  [[nodiscard]] const ErrorChain* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const ErrorChain> cause_;
};

namespace detail {
// Appends ": " and `part` unless `part` is empty or `text` already ends with it.
void append_cause_part(std::string& text, std::string_view part);
}  // namespace detail

// The error's own display text, then ": " and each cause's text, outermost first. A
// cause adds nothing when its text is empty or the text built so far already ends with
// it (a byte suffix, not a segment: "a: bc" does not take "c"); the walk goes on to its
// cause either way. An empty own text still gets the separator (": x").
template <ErrorWithCause E>
[[nodiscard]] std::string error_chain_message(const E& error) {
  std::string text(std::string_view(error.display()));
  for (auto cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    detail::append_cause_part(text, std::string_view(cause->display()));
  }
  return text;
}

}  // namespace tolv::util
