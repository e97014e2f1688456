/*
 * Tests named events on Linux in two layers: the one-to-one mapping from event names to POSIX
 * semaphore names with its length limit, then real events for timeouts, auto-reset, wake-ups from
 * another thread and from a forked process, removal of a set leftover on create, and which side
 * removes the name. Each event name is made unique per test and per process id, so test processes
 * running in parallel never share a semaphore.
 */
#include "platform/named_event.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

using namespace std::chrono_literals;

// Safety net only: a correct run never waits this long.
constexpr auto kGenerous = 10s;

// Tests run in parallel processes: every name carries the process id and the test.
std::string unique_event_name() {
  // The current test's name keeps tests in one run apart, and getpid keeps apart processes running
  // the same test at the same time.
  return "Local\\TOLV.Test." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
         "." + std::to_string(::getpid());
}

TEST(PosixSemaphoreName, MapsEventNamesOneToOne) {
  struct Case {
    std::string_view event;
    std::string_view semaphore;
  };
  // Traced through the escape rule: '\' becomes "_5C", and "a_2Fb" has its underscore escaped to
  // "_5F", so it maps to a different semaphore than "a/b" does.
  const Case cases[] = {
      {"Local\\TOLV.TolvServiceCore.Shutdown.4321", "/Local_5CTOLV.TolvServiceCore.Shutdown.4321"},
      {"a/b", "/a_2Fb"},
      {"a_b", "/a_5Fb"},  // '_' is escaped too, so "a/b" and "a_2Fb" can't collide
      {"a_2Fb", "/a_5F2Fb"},
      {"sp ace-", "/sp_20ace-"},
      {"\xC3\xA9", "/_C3_A9"},
  };
  for (const auto& c : cases) {
    auto name = posix_semaphore_name(c.event);
    ASSERT_TRUE(name.has_value()) << c.event;
    EXPECT_EQ(*name, c.semaphore);
  }
}

TEST(PosixSemaphoreName, RefusesEmptyAndOverlongNames) {
  auto empty = posix_semaphore_name("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "named event name is empty");

  // The length counted in the message leaves out the leading "/": 251 plain bytes count 251 and
  // pass, while 250 bytes plus a "\" escape to 250 + 3 = 253 and fail.
  EXPECT_TRUE(posix_semaphore_name(std::string(251, 'x')).has_value());
  auto too_long = posix_semaphore_name(std::string(250, 'x') + "\\");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().display().find("too long (253 bytes as a semaphore name, at most 251)"),
            std::string::npos);
}

TEST(NamedEvent, LongestNameWorksWithTheSystem) {
  // The pid comes first and resize pads with 'x' to 251 bytes, the longest name the mapping
  // accepts, so this also checks that the system takes it.
  std::string name = std::to_string(::getpid()) + ".";
  name.resize(251, 'x');
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event.has_value()) << event.error().display();
  ASSERT_TRUE((*event)->set().has_value());
  EXPECT_EQ((*event)->wait_for(0ms), WaitResult::kSignalled);
}

TEST(NamedEvent, WaitTimesOutWhenNotSet) {
  auto event = NamedEvent::create(unique_event_name());
  ASSERT_TRUE(event.has_value()) << event.error().display();
  // Both an immediate poll and a short timed wait must time out on a fresh event, which shows
  // create starts it clear.
  EXPECT_EQ((*event)->wait_for(0ms), WaitResult::kTimedOut);
  EXPECT_EQ((*event)->wait_for(30ms), WaitResult::kTimedOut);
}

TEST(NamedEvent, AutoResetReleasesOneWaitPerSet) {
  auto event = NamedEvent::create(unique_event_name());
  ASSERT_TRUE(event.has_value()) << event.error().display();
  ASSERT_TRUE((*event)->set().has_value());
  ASSERT_TRUE((*event)->set().has_value());  // already set: no second release
  // After two sets only one wait succeeds and the next poll times out, so sets made while already
  // set do not add up.
  EXPECT_EQ((*event)->wait_for(0ms), WaitResult::kSignalled);
  EXPECT_EQ((*event)->wait_for(0ms), WaitResult::kTimedOut);

  // Once the event is clear again, a new set releases one wait.
  ASSERT_TRUE((*event)->set().has_value());
  EXPECT_EQ((*event)->wait_for(0ms), WaitResult::kSignalled);
}

TEST(NamedEvent, SetFromAnotherThreadWakesTheWaiter) {
  const auto name = unique_event_name();
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event.has_value()) << event.error().display();

  // The setter opens the event by name, as another process would; the jthread is joined when the
  // test scope ends, after the wait has returned.
  std::jthread setter([&] {
    auto opened = NamedEvent::open(name);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ASSERT_TRUE((*opened)->set().has_value());
  });
  // kGenerous only bounds the wait, so a lost set fails the test instead of hanging it.
  EXPECT_EQ((*event)->wait_for(kGenerous), WaitResult::kSignalled);
}

TEST(NamedEvent, SetFromAnotherProcessWakesTheWaiter) {
  const auto name = unique_event_name();
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event.has_value()) << event.error().display();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The forked child only opens, sets and _exits, skipping gtest teardown in its copy of the
  // process, and exits 0 only when both calls succeed.
  if (child == 0) {
    auto opened = NamedEvent::open(name);
    _exit(opened.has_value() && (*opened)->set().has_value() ? 0 : 1);
  }
  // The parent waits before reaping, so the child's set can release it; the result is checked only
  // after the child is known to have exited normally with 0.
  const auto result = (*event)->wait_for(kGenerous);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(result, WaitResult::kSignalled);
}

TEST(NamedEvent, CreateDiscardsASetLeftover) {
  const auto name = unique_event_name();
  const auto sem_name = posix_semaphore_name(name).value();
  // What a creator that crashed after being set leaves behind.
  sem_t* leftover = ::sem_open(sem_name.c_str(), O_CREAT, 0600, 1);
  ASSERT_NE(leftover, SEM_FAILED);
  ::sem_close(leftover);

  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event.has_value()) << event.error().display();
  // A poll that times out shows create removed the leftover instead of reusing its count.
  EXPECT_EQ((*event)->wait_for(0ms), WaitResult::kTimedOut);
}

TEST(NamedEvent, CreatorRemovesTheNameOpenerDoesNot) {
  const auto name = unique_event_name();
  {
    auto created = NamedEvent::create(name);
    ASSERT_TRUE(created.has_value()) << created.error().display();
    {
      auto opened = NamedEvent::open(name);
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
    }
    // The opener's destruction left the name in place, so another open still succeeds while the
    // creator lives.
    EXPECT_TRUE(NamedEvent::open(name).has_value());
  }
  // Once the creator's scope has ended, the name is gone and open fails with the system's errno 2
  // text.
  auto gone = NamedEvent::open(name);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(),
            "open named event \"" + name + "\": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolv::platform
