#include "tls/body_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tolv::tls {
namespace {

// Bodies a to d; the bodies beside the largest share 10 bytes.
constexpr std::size_t kShared = 10;

struct Step {
  enum Kind { Take, Leave } kind;
  char body;
  std::size_t bytes = 0;
  bool granted = false;
  std::string woken = {};  // the bodies whose waits this step ended, in order
};

struct Script {
  const char* name;
  std::vector<Step> steps;
  BodyBudget::Held after;
};

TEST(BodyBudget, BodiesBesideTheLargestShareWhatIsLeft) {
  const Script scripts[] = {
      {"a slow largest holds back nobody within the share, and the largest passes the waiting",
       {{Step::Take, 'a', 30, true},
        {Step::Take, 'b', 6, true},
        {Step::Take, 'c', 4, true},
        {Step::Take, 'c', 1, false},
        {Step::Take, 'a', 20, true},
        {Step::Take, 'd', 1, false},
        {Step::Leave, 'b', 0, false, "cd"}},
       {.bytes = 56, .bodies = 3, .waiting = 0}},
      {"every body but the largest waits: the largest goes on, and its end lets the others on",
       {{Step::Take, 'a', 6, true},
        {Step::Take, 'b', 5, true},
        {Step::Take, 'c', 5, true},
        {Step::Take, 'b', 1, false},
        {Step::Take, 'c', 1, false},
        {Step::Take, 'a', 1, true},
        {Step::Leave, 'a', 0, false, "bc"}},
       {.bytes = 12, .bodies = 2, .waiting = 0}},
      {"one asking more than the share waits to be the largest, and those behind it wait in turn",
       {{Step::Take, 'a', 40, true},
        {Step::Take, 'b', 15, false},
        {Step::Take, 'c', 3, false},
        {Step::Take, 'a', 5, true},
        {Step::Leave, 'a', 0, false, "bc"}},
       {.bytes = 18, .bodies = 2, .waiting = 0}},
      {"a body that ends while it waits gives back what it held and is woken by nobody",
       {{Step::Take, 'a', 20, true},
        {Step::Take, 'b', 10, true},
        {Step::Take, 'b', 1, false},
        {Step::Take, 'c', 2, false},
        {Step::Leave, 'b', 0, false, "c"},
        {Step::Leave, 'c', 0, false},
        {Step::Leave, 'a', 0, false}},
       {.bytes = 0, .bodies = 0, .waiting = 0}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    BodyBudget budget(kShared);
    const char bodies[] = "abcd";
    std::string woken;
    for (const Step& step : script.steps) {
      SCOPED_TRACE(::testing::Message() << (step.kind == Step::Take ? "take " : "leave ") << step.body << " "
                                        << step.bytes);
      const void* body = &bodies[step.body - 'a'];
      woken.clear();
      if (step.kind == Step::Take) {
        EXPECT_EQ(budget.take(body, step.bytes, [&woken, name = step.body] { woken += name; }), step.granted);
      } else {
        budget.leave(body);
      }
      EXPECT_EQ(woken, step.woken);
    }
    const BodyBudget::Held held = budget.held();
    EXPECT_EQ(held.bytes, script.after.bytes);
    EXPECT_EQ(held.bodies, script.after.bodies);
    EXPECT_EQ(held.waiting, script.after.waiting);
  }
}

// Bodies of random sizes and limits take random pieces in random order, each paused while
// it waits, until every one has ended (taken whole, or refused past its limit): the bytes
// held never pass the largest limit and the share, and some body can always go on.
TEST(BodyBudget, BodiesThatAllWaitNeverStallAndStayWithinTheBound) {
  constexpr std::size_t kLimit = 100;
  constexpr std::size_t kBodies = 12;
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    struct Body {
      std::size_t size = 0;
      std::size_t limit = 0;
      std::size_t received = 0;
      std::size_t asked = 0;
      bool waiting = false;
      bool ended = false;
    };
    std::vector<Body> bodies(kBodies);
    for (Body& b : bodies) {
      b.size = 1 + random() % (kLimit + 40);
      b.limit = 20 + random() % (kLimit - 19);
    }
    BodyBudget budget(kShared);
    std::size_t steps = 0;
    for (;;) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < kBodies; ++i) {
        if (!bodies[i].ended && !bodies[i].waiting) ready.push_back(i);
      }
      if (ready.empty()) break;
      ASSERT_LT(++steps, 100'000u);
      Body& b = bodies[ready[random() % ready.size()]];
      const std::size_t piece = std::min<std::size_t>(1 + random() % 8, b.size - b.received);
      if (b.received + piece > b.limit || b.received == b.size) {
        b.ended = true;
        budget.leave(&b);
      } else if (budget.take(&b, piece, [&b] {
                   b.waiting = false;
                   b.received += b.asked;
                 })) {
        b.received += piece;
      } else {
        b.waiting = true;
        b.asked = piece;
      }
      ASSERT_LE(budget.held().bytes, kLimit + kShared);
    }
    for (const Body& b : bodies) EXPECT_TRUE(b.ended) << "a body waits for good";
    const BodyBudget::Held held = budget.held();
    EXPECT_EQ(held.bytes, 0u);
    EXPECT_EQ(held.waiting, 0u);
  }
}

}  // namespace
}  // namespace tolv::tls
