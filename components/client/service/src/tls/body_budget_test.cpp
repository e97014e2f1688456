/*
 * Checks BodyBudget two ways: fixed scripts whose every step's grant, the wakes it set off and the
 * final holdings are given, and a random run over eight seeds that compares the budget's held
 * bytes after every step with a tally kept beside it. Bodies are keyed by the addresses of
 * distinct objects, and origins are one-letter strings, so bodies with the same letter share an
 * origin's half. Wakes run inside the budget's calls, and the test checks what they recorded right
 * after each call.
 */
#include "tls/body_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tolv::tls {
namespace {

// Shifts by 10 or 20 bits, so 16_KiB is 16384 and 4_MiB is 4194304; the scripts mix these with
// plain decimal sizes such as 10'000'000.
constexpr std::size_t operator""_KiB(unsigned long long n) { return static_cast<std::size_t>(n) << 10; }
constexpr std::size_t operator""_MiB(unsigned long long n) { return static_cast<std::size_t>(n) << 20; }
// As the service's: one origin holds at most 4 MiB beside the largest.
constexpr BodyBudget::Limits kLimits{.shared = 8_MiB, .reserve = 2_MiB, .small = 1_MiB};

// One call in a script: a take of `bytes` by `body` with the grant it expects, or a leave; `woken`
// lists only the wakes that this call itself set off.
struct Step {
  enum Kind { Take, Leave } kind;
  char body;
  std::size_t bytes = 0;
  bool granted = false;
  std::string woken = {};  // the bodies whose waits this step ended, in order
};

// `origins` is indexed by body letter, so in "xxxyy" a, b and c share origin x and d and e share
// y; `after` is what held() must report once every step has run.
struct Script {
  const char* name;
  const char* origins;  // of the bodies a, b, c, ...
  std::vector<Step> steps;
  BodyBudget::Held after;
};

TEST(BodyBudget, BodiesBesideTheLargestShareWhatIsLeftAndNoOriginHoldsTheRest) {
  // First script traced: x's half of the 8 MiB share is 4 MiB, and b's 4 MiB beside a fills it, so
  // b's next 16 KiB waits and c, also of x, waits behind it; d and e of y still go through. a's
  // leave then wakes b and then c, which leaves 4 MiB + 32 KiB held by two bodies.
  const Script scripts[] = {
      {"a hostile origin's largest and its second body waiting hold back no small answer of another",
       "xxxyy",
       {{Step::Take, 'a', 10'000'000, true},
        {Step::Take, 'b', 4_MiB, true},
        {Step::Take, 'b', 16_KiB, false},
        {Step::Take, 'c', 16_KiB, false},
        {Step::Take, 'd', 2'000, true},
        {Step::Leave, 'd'},
        {Step::Take, 'e', 2'000, true},
        {Step::Leave, 'e'},
        {Step::Leave, 'a', 0, false, "bc"}},
       {.bytes = 4_MiB + 32_KiB, .bodies = 2, .waiting = 0}},
      {"a hostile origin's 40 MiB largest and later answers leave room for other origins' 2 MiB and "
       "1.5 MiB answers",
       "xxxyzz",
       {{Step::Take, 'a', 40_MiB, true},
        {Step::Take, 'b', 4_MiB, true},
        {Step::Take, 'b', 16_KiB, false},
        {Step::Take, 'c', 16_KiB, false},
        {Step::Take, 'a', 16_KiB, true},
        {Step::Take, 'd', 2_MiB, true},
        {Step::Take, 'e', 1'536_KiB, true},
        {Step::Leave, 'e'},
        {Step::Take, 'f', 1'536_KiB, true}},
       {.bytes = 40_MiB + 16_KiB + 4_MiB + 2_MiB + 1'536_KiB, .bodies = 4, .waiting = 2}},
      {"a slow largest holds back nobody within the share, and the largest passes those who wait",
       "xyzw",
       {{Step::Take, 'a', 30_MiB, true},
        {Step::Take, 'b', 4_MiB, true},
        {Step::Take, 'c', 4_MiB, true},
        {Step::Take, 'd', 2_MiB, false},
        {Step::Take, 'a', 20_MiB, true},
        {Step::Leave, 'b', 0, false, "d"}},
       {.bytes = 56_MiB, .bodies = 3, .waiting = 0}},
      {"one origin holds at most half the share beside the largest, and its waiting holds back no "
       "other",
       "xyyz",
       {{Step::Take, 'a', 30_MiB, true},
        {Step::Take, 'b', 3_MiB, true},
        {Step::Take, 'c', 1_MiB, true},
        {Step::Take, 'c', 1, false},
        {Step::Take, 'd', 4_MiB, true},
        {Step::Take, 'd', 1, false},
        {Step::Leave, 'b', 0, false, "c"}},
       {.bytes = 35_MiB + 1, .bodies = 3, .waiting = 1}},
      {"the largest changing hands leaves the origin it left over its half, which holds back only its own",
       "xyyz",
       {{Step::Take, 'a', 5_MiB, true},
        {Step::Take, 'b', 4_MiB, true},
        {Step::Take, 'b', 2_MiB, true},
        {Step::Take, 'c', 1'536_KiB, true},
        {Step::Take, 'a', 1, false},
        {Step::Take, 'd', 1'536_KiB, true},
        {Step::Leave, 'b', 0, false, "a"}},
       {.bytes = 8_MiB + 1, .bodies = 3, .waiting = 0}},
      {"an origin filling its half below a slow largest of another lets its own largest overtake it",
       "xyyyy",
       {{Step::Take, 'a', 1'200_KiB, true},
        {Step::Take, 'b', 1_MiB, true},
        {Step::Take, 'c', 1_MiB, true},
        {Step::Take, 'd', 1_MiB, true},
        {Step::Take, 'e', 1_MiB, true},
        {Step::Take, 'b', 16_KiB, true},
        {Step::Take, 'c', 1, false},
        {Step::Take, 'b', 200_KiB, true, "c"}},
       {.bytes = 1'200_KiB + 1'240_KiB + 3_MiB + 1, .bodies = 5, .waiting = 0}},
      {"two origins filling the share leave a third's small answers the reserve, and no more",
       "wxyzvz",
       {{Step::Take, 'a', 20_MiB, true},
        {Step::Take, 'b', 4_MiB, true},
        {Step::Take, 'c', 4_MiB, true},
        {Step::Take, 'd', 1_MiB, true},
        {Step::Take, 'e', 1_MiB, true},
        {Step::Take, 'd', 1, false},
        {Step::Take, 'f', 2'000, false},
        {Step::Leave, 'b', 0, false, "df"}},
       {.bytes = 26_MiB + 2'001, .bodies = 5, .waiting = 0}},
      {"a body waits behind its own origin's waiting, and another origin's only while that waits for "
       "room",
       "xyzwvuw",
       {{Step::Take, 'a', 20_MiB, true},
        {Step::Take, 'b', 4_MiB, true},
        {Step::Take, 'c', 2_MiB, true},
        {Step::Take, 'd', 3_MiB, false},
        {Step::Take, 'e', 1'536_KiB, false},
        {Step::Take, 'f', 512_KiB, true},
        {Step::Take, 'g', 1_KiB, false},
        {Step::Leave, 'c', 0, false, "dg"}},
       {.bytes = 27_MiB + 513_KiB, .bodies = 5, .waiting = 1}},
      {"every body but the largest waits: the largest goes on, and its end lets the others on",
       "xyz",
       {{Step::Take, 'a', 6_MiB, true},
        {Step::Take, 'b', 4_MiB, true},
        {Step::Take, 'c', 4_MiB, true},
        {Step::Take, 'b', 1, false},
        {Step::Take, 'c', 1, false},
        {Step::Take, 'a', 1, true},
        {Step::Leave, 'a', 0, false, "bc"}},
       {.bytes = 8_MiB + 2, .bodies = 2, .waiting = 0}},
      {"one asking more than its origin's half waits to be the largest, and its origin's later bodies "
       "wait in turn",
       "xyyz",
       {{Step::Take, 'a', 40_MiB, true},
        {Step::Take, 'b', 15_MiB, false},
        {Step::Take, 'c', 3_MiB, false},
        {Step::Take, 'd', 3_MiB, true},
        {Step::Take, 'a', 5_MiB, true},
        {Step::Leave, 'a', 0, false, "bc"}},
       {.bytes = 21_MiB, .bodies = 3, .waiting = 0}},
      {"a body that ends while it waits gives back what it held and is woken by nobody",
       "xyy",
       {{Step::Take, 'a', 20_MiB, true},
        {Step::Take, 'b', 4_MiB, true},
        {Step::Take, 'b', 1, false},
        {Step::Take, 'c', 2, false},
        {Step::Leave, 'b', 0, false, "c"},
        {Step::Leave, 'c'},
        {Step::Leave, 'a'}},
       {.bytes = 0, .bodies = 0, .waiting = 0}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    BodyBudget budget(kLimits);
    // The budget keys bodies by pointer, so each letter's char here gives its body a distinct
    // address that lasts the whole script; 'a' maps to bodies[0].
    const char bodies[] = "abcdefgh";
    std::string woken;
    for (const Step& step : script.steps) {
      SCOPED_TRACE(::testing::Message() << (step.kind == Step::Take ? "take " : "leave ") << step.body << " "
                                        << step.bytes);
      const void* body = &bodies[step.body - 'a'];
      // Cleared before each call, so the check below sees only the wakes that this call set off.
      woken.clear();
      if (step.kind == Step::Take) {
        const std::string origin(1, script.origins[step.body - 'a']);
        EXPECT_EQ(budget.take(body, origin, step.bytes, [&woken, name = step.body] { woken += name; }),
                  step.granted);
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

// Bodies of random sizes, limits and origins take random pieces in random order, each
// paused while it waits, until every one has ended (taken whole, or refused past its limit):
// the bytes held never pass the largest limit, the share and the reserve, and some body can
// always go on.
TEST(BodyBudget, BodiesThatAllWaitNeverStallAndStayWithinTheBound) {
  // Limits run from 20 to 100 bytes and sizes from 1 to 140, so some bodies end refused partway
  // and others arrive whole; 100 is also the largest limit in the bound checked below.
  constexpr std::size_t kLimit = 100;
  constexpr std::size_t kBodies = 12;
  constexpr BodyBudget::Limits kSmallLimits{.shared = 24, .reserve = 4, .small = 3};
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    struct Body {
      std::string origin;
      std::size_t size = 0;
      std::size_t limit = 0;
      std::size_t received = 0;
      std::size_t asked = 0;
      bool waiting = false;
      bool ended = false;
    };
    std::vector<Body> bodies(kBodies);
    for (Body& b : bodies) {
      b.origin = std::string(1, static_cast<char>('p' + random() % 4));
      b.size = 1 + random() % (kLimit + 40);
      b.limit = 20 + random() % (kLimit - 19);
    }
    BodyBudget budget(kSmallLimits);
    std::size_t steps = 0;
    for (;;) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < kBodies; ++i) {
        if (!bodies[i].ended && !bodies[i].waiting) ready.push_back(i);
      }
      // Nothing can act: either every body has ended, which ends the run, or every live one waits,
      // which the check after the loop reports as a stall.
      if (ready.empty()) break;
      ASSERT_LT(++steps, 100'000u);
      Body& b = bodies[ready[random() % ready.size()]];
      // A piece of 1 to 8 bytes, clipped to what is left; once the body is whole it is 0, and the
      // branch below ends the body.
      const std::size_t piece = std::min<std::size_t>(1 + random() % 8, b.size - b.received);
      // A body that is never picked while it waits ends here, by a refusal past its limit or by
      // full delivery.
      if (b.received + piece > b.limit || b.received == b.size) {
        b.ended = true;
        b.received = 0;  // all given back
        budget.leave(&b);
      } else if (budget.take(&b, b.origin, piece, [&b] {
                   b.waiting = false;
                   b.received += b.asked;
                 })) {
        b.received += piece;
      } else {
        b.waiting = true;
        b.asked = piece;
      }
      std::size_t held = 0;
      std::size_t largest = 0;
      for (const Body& other : bodies) {
        held += other.received;
        largest = std::max(largest, other.received);
      }
      // An exact match shows that a body is charged only what it received: a waiting body's asked
      // bytes count only once its wake has run.
      ASSERT_EQ(budget.held().bytes, held);
      // With the small limits this is 24 + 4 = 28 bytes beside the largest, and 100 + 28 = 128
      // bytes in all.
      ASSERT_LE(held - largest, kSmallLimits.shared + kSmallLimits.reserve);
      ASSERT_LE(held, kLimit + kSmallLimits.shared + kSmallLimits.reserve);
    }
    // Reached only when nothing is ready, so a body that has not ended is one left waiting for
    // good.
    for (const Body& b : bodies) EXPECT_TRUE(b.ended) << "a body waits for good";
    const BodyBudget::Held held = budget.held();
    EXPECT_EQ(held.bytes, 0u);
    EXPECT_EQ(held.waiting, 0u);
  }
}

}  // namespace
}  // namespace tolv::tls
