#include "util/error_chain.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

// Builds outermost-first: chain({"a", "b"}) is "a" caused by "b".
ErrorChain chain(std::vector<std::string> texts) {
  ErrorChain error(texts.back());
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) error = ErrorChain(*it, error);
  return error;
}

TEST(ErrorChainMessage, JoinsCausesAndSkipsRepeats) {
  struct Case {
    std::vector<std::string> chain;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"no cause"}, "no cause"},
      {{"connect failed", "timed out"}, "connect failed: timed out"},
      {{"", "x"}, ": x"},
      {{""}, ""},
      {{"connect failed: timed out", "timed out"}, "connect failed: timed out"},
      {{"connect failed: timed out", "out"}, "connect failed: timed out"},  // byte suffix
      {{"a", "a", "b"}, "a: b"},  // a skipped cause doesn't end the walk
      {{"x", "y", "y"}, "x: y"},
      {{"x", "", "z"}, "x: z"},
      {{"open db", "io error", "disk full"}, "open db: io error: disk full"},
      {{"x", "y", "x: y"}, "x: y"},  // compared against the whole text, not the last part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_chain_message(chain(c.chain)), c.expected)
        << "chain of " << c.chain.size() << " starting \"" << c.chain.front() << "\"";
  }
}

// Any type with display() and cause() works, also with a polymorphic cause chain whose
// display() builds its text on the fly.
struct Base {
  virtual ~Base() = default;
  virtual std::string display() const = 0;
  virtual const Base* cause() const = 0;
};
struct Leaf final : Base {
  std::string display() const override { return "code " + std::to_string(42); }
  const Base* cause() const override { return nullptr; }
};
struct Wrapper final : Base {
  const Base* inner;
  explicit Wrapper(const Base* i) : inner(i) {}
  std::string display() const override { return "request failed"; }
  const Base* cause() const override { return inner; }
};

TEST(ErrorChainMessage, AcceptsAnyErrorWithCause) {
  Leaf leaf;
  Wrapper wrapper(&leaf);
  EXPECT_EQ(error_chain_message(wrapper), "request failed: code 42");
  EXPECT_EQ(error_chain_message(static_cast<const Base&>(wrapper)), "request failed: code 42");
}

}  // namespace
}  // namespace tolv::util
