/*
 * Checks look_up_tcp against Asio's own resolver, then drives NameLookupPool with a resolver that
 * holds "hung" names until released, so tests can see how many lookups run and wait, which ones
 * share a lookup, how many threads exist and when they end. Further tests cover destroying a pool
 * while a lookup is still in the resolver, the name and signal stack of a pool thread, and process
 * exit with the global pool stuck. Callbacks and the fake resolver live in shared_ptrs because
 * pool threads may call them after a test's scope has ended.
 */
#include "rt/name_lookup.hpp"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Only names every machine answers from its own files, and numbers.
TEST(NameLookup, AnswersAndErrorsAsAsiosResolverGivesThem) {
  // Failing cases are included on purpose: the error code and its message text must match Asio's
  // too.
  const struct {
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1", "80"}, {"::1", "443"},           {"localhost", "8080"}, {"localhost", "http"},
      {"", "80"},          {"localhost", "no-such"}, {"127.0.0.1", "-1"},   {"[::1]", "80"},
  };
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    boost::system::error_code expected_error;
    const auto expected = resolver.resolve(c.host, c.port, expected_error);
    const auto found = look_up_tcp(c.host, c.port);
    if (expected_error) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), expected_error);
      EXPECT_EQ(found.error().message(), expected_error.message());
      continue;
    }
    ASSERT_TRUE(found) << found.error().message();
    std::vector<tcp::endpoint> in_order;
    for (const auto& entry : expected) in_order.push_back(entry.endpoint());
    // Order matters: the endpoints must come in the order Asio's resolver gives them.
    EXPECT_EQ(*found, in_order);
  }
}

TEST(NameLookup, FamilyNarrowsTheAnswer) {
  const auto v4 = look_up_tcp("localhost", "80", AF_INET);
  ASSERT_TRUE(v4) << v4.error().message();
  for (const auto& endpoint : *v4) EXPECT_TRUE(endpoint.address().is_v4()) << endpoint;
  // An IPv6 literal asked as IPv4 is expected to come back as host_not_found.
  const auto none = look_up_tcp("::1", "80", AF_INET);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), boost::asio::error::host_not_found);
}

// A resolver standing in for one that leaves some names hanging: a host that begins with
// "hung" is answered once the test releases it, any other at once; each question counted.
// Shared with the pool's threads, which may outlive a test that failed.
class FakeResolver {
 public:
  // The question is counted before the wait, so questions() also counts hung lookups already
  // inside the resolver.
  NameAnswer operator()(const NameQuery& query) {
    std::unique_lock lk(mu_);
    ++asked_[query.host];
    // The limit is a safety net only: the test releases every hung name.
    released_cv_.wait_for(lk, test::kHang, [&] { return released_ || !query.host.starts_with("hung"); });
    return std::vector<tcp::endpoint>{{boost::asio::ip::make_address("192.0.2.1"), 443}};
  }
  // One-way: once set, held names answer and later hung names are not held.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    released_cv_.notify_all();
  }
  std::size_t questions() {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& [host, times] : asked_) n += times;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, std::size_t> asked_;
};

// Answers heard, for the test to wait on.
class Answers : public std::enable_shared_from_this<Answers> {
 public:
  // The callback keeps Answers alive, so a pool thread answering after the test has moved on still
  // finds a live object.
  NameLookupPool::Done expect() {
    return [self = shared_from_this()](const NameAnswer& answer) {
      std::lock_guard lk(self->mu_);
      ++self->heard_;
      if (!answer) self->errors_.push_back(answer.error());
      self->cv_.notify_all();
    };
  }
  // Whether `n` answers came within `limit` (a bound against a lost or held-up answer).
  bool wait(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return heard_ >= n; });
  }
  std::vector<boost::system::error_code> errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t heard_ = 0;
  std::vector<boost::system::error_code> errors_;
};

template <class Condition>
bool eventually(Condition condition) {
  // Polls every millisecond for up to ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A 50 ms idle_exit lets the test see threads end quickly.
constexpr NameLookupLimits kQuickIdle{.max_threads = 16, .per_caller = 4, .idle_exit = 50ms};

TEST(NameLookupPool, HungNamesNeitherHoldUpOthersNorGrowThreadsWithoutBound) {
  struct Ask {
    int caller;
    std::string host;
  };
  auto each_caller_one = [](int callers) {
    std::vector<Ask> asks;
    for (int c = 0; c < callers; ++c) asks.push_back({c, "hung-" + std::to_string(c) + ".test"});
    return asks;
  };
  struct Case {
    const char* name;
    std::vector<Ask> asks;
    std::size_t running;        // lookups under way once every ask is in
    std::size_t waiting;        // and those waiting for a turn
    std::size_t questions;      // asked of the resolver for the hung names, in the end
    bool instant_answers_soon;  // a name answered at once, asked meanwhile by another caller
  };
  // With per_caller 4 and max_threads 16: six asks share hung1, so 5 run; seven from one caller
  // give 4 running and 3 waiting; four spellings of one name make 1 lookup; hung5 moves to caller
  // 1, giving 5 running; forty callers fill the cap, 16 running, 24 waiting.
  const Case cases[] = {
      {"five hung names of three callers", {{0, "hung1"}, {0, "hung2"}, {1, "hung3"}, {1, "hung4"}, {2, "hung5"}, {2, "hung1"}},
       5, 0, 5, true},
      {"one caller's hung names take its share of threads only",
       {{0, "hung1"}, {0, "hung2"}, {0, "hung3"}, {0, "hung4"}, {0, "hung5"}, {0, "hung6"}, {0, "hung7"}},
       4, 3, 7, true},
      {"duplicates share one lookup, in any case",
       {{0, "hung.test"}, {1, "HUNG.test"}, {2, "hung.test"}, {0, "Hung.Test"}}, 1, 0, 1, true},
      {"a waiting name starts for another caller with room",
       {{0, "hung1"}, {0, "hung2"}, {0, "hung3"}, {0, "hung4"}, {0, "hung5"}, {1, "hung5"}}, 5, 0, 5, true},
      {"the cap holds; the rest wait", each_caller_one(40), 16, 24, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolver = std::make_shared<FakeResolver>();
    const auto answers = std::make_shared<Answers>();
    const auto instant = std::make_shared<Answers>();
    // Releases the hung names however the iteration ends, including an early return from a failed
    // ASSERT, so pool threads do not stay blocked.
    const struct Release {
      FakeResolver& r;
      ~Release() { r.release(); }
    } release_on_failure{*resolver};
    {
      NameLookupPool pool([resolver](const NameQuery& q) { return (*resolver)(q); }, kQuickIdle);
      std::map<int, NameLookupPool::Caller> callers;
      for (const Ask& ask : c.asks) {
        if (!callers.contains(ask.caller)) callers[ask.caller] = pool.new_caller();
        pool.submit(callers[ask.caller], {.host = ask.host, .port = "443"}, answers->expect());
      }
      // Waits until every started lookup has reached the resolver; only then are the counts
      // settled.
      ASSERT_TRUE(eventually([&] { return resolver->questions() == c.running; }));
      auto counts = pool.counts();
      EXPECT_EQ(counts.running, c.running);
      EXPECT_EQ(counts.waiting, c.waiting);
      // Each started lookup got its own thread.
      EXPECT_EQ(counts.threads, c.running);

      // Asked twelve times, one after the other, as a client would; at the cap it waits.
      const NameLookupPool::Caller other = pool.new_caller();
      // Each ask waits for the previous answer, so every one is a new lookup and a new question;
      // in the cap case the one ask must wait for a thread.
      for (int i = 0; i < (c.instant_answers_soon ? 12 : 1); ++i) {
        pool.submit(other, {.host = "geo.test", .port = "443"}, instant->expect());
        if (c.instant_answers_soon) {
          EXPECT_TRUE(instant->wait(static_cast<std::size_t>(i) + 1, 5s)) << i;
        }
      }
      if (!c.instant_answers_soon) {
        EXPECT_EQ(pool.counts().waiting, c.waiting + 1);
      }
      EXPECT_LE(pool.counts().threads, kQuickIdle.max_threads);

      resolver->release();
      const std::size_t all = c.asks.size();
      ASSERT_TRUE(answers->wait(all, 10s));
      // In the cap case the other caller's name starts only once a hung lookup ends.
      ASSERT_TRUE(instant->wait(1, 10s));
      EXPECT_TRUE(answers->errors().empty());
      // The instant name's questions are subtracted, leaving those for the hung names.
      EXPECT_EQ(resolver->questions() - (c.instant_answers_soon ? 12 : 1), c.questions);
      // Idle threads end.
      EXPECT_TRUE(eventually([&] { return pool.counts().threads == 0; })) << pool.counts().threads;
      counts = pool.counts();
      EXPECT_EQ(counts.running + counts.waiting, 0u);
    }
  }
}

// With per_caller 1, hung2 waits behind hung1; destroying the pool aborts hung2, while hung1 stays
// in the resolver and answers normally after release, so the resolver is asked once.
TEST(NameLookupPool, ADestroyedPoolAbortsWaitingLookupsAndWaitsForNoThread) {
  const auto resolver = std::make_shared<FakeResolver>();
  const auto answers = std::make_shared<Answers>();
  {
    NameLookupPool pool([resolver](const NameQuery& q) { return (*resolver)(q); }, {.per_caller = 1, .idle_exit = 50ms});
    const auto caller = pool.new_caller();
    pool.submit(caller, {.host = "hung1", .port = "80"}, answers->expect());
    pool.submit(caller, {.host = "hung2", .port = "80"}, answers->expect());
    ASSERT_TRUE(eventually([&] { return resolver->questions() == 1; }));
  }  // returns with the resolver still holding hung1
  ASSERT_TRUE(answers->wait(1, 10s));
  EXPECT_EQ(answers->errors(), std::vector<boost::system::error_code>{boost::asio::error::operation_aborted});
  resolver->release();
  ASSERT_TRUE(answers->wait(2, 10s));
  EXPECT_EQ(answers->errors().size(), 1u);
  EXPECT_EQ(resolver->questions(), 1u);
}

TEST(NameLookupPool, AwaitedOnNamedThreadsWithASignalStack) {
  std::promise<std::pair<std::string, bool>> seen;
  NameLookupPool pool(
      [&](const NameQuery& q) {
        char name[16] = {};
        // The name buffer is 16 bytes, the usual thread-name limit with its nul, and "tolv-lookup"
        // fits.
        pthread_getname_np(pthread_self(), name, sizeof name);
        stack_t s{};
        ::sigaltstack(nullptr, &s);
        // Set once only, as this test makes a single lookup.
        seen.set_value({name, (s.ss_flags & SS_DISABLE) == 0});
        return look_up_tcp(q);
      },
      kQuickIdle);
  test::TestRuntime runtime;
  const auto caller = pool.new_caller();
  const NameAnswer answer = runtime.run(pool.look_up(caller, {.host = "127.0.0.1", .port = "80"}));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, (std::vector<tcp::endpoint>{{boost::asio::ip::make_address("127.0.0.1"), 80}}));
  const auto [name, signal_stack] = seen.get_future().get();
  EXPECT_EQ(name, "tolv-lookup");
  EXPECT_TRUE(signal_stack);
}

// The child replaces the global pool's resolver with one that never returns, waits until a lookup
// is inside it, then calls exit(7); exiting with code 7 shows that exit does not wait for the
// stuck pool thread.
TEST(NameLookupPoolDeathTest, ExitWaitsForNoHungLookup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> inside;
        name_lookup_pool().set_resolver([&](const NameQuery&) -> NameAnswer {
          inside.set_value();
          for (;;) std::this_thread::sleep_for(1h);
        });
        name_lookup_pool().submit(name_lookup_pool().new_caller(), {.host = "hung", .port = "80"},
                                  [](const NameAnswer&) {});
        inside.get_future().wait();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tolv::rt
