#include "rt/name_lookup.hpp"

#include <pthread.h>

#include <csignal>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace tolv::rt {
namespace {

using tcp = boost::asio::ip::tcp;

// Only names every machine answers from its own files, and numbers.
TEST(NameLookup, AnswersAndErrorsAsAsiosResolverGivesThem) {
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
    EXPECT_EQ(*found, in_order);
  }
}

TEST(NameLookup, FamilyNarrowsTheAnswer) {
  const auto v4 = look_up_tcp("localhost", "80", AF_INET);
  ASSERT_TRUE(v4) << v4.error().message();
  for (const auto& endpoint : *v4) EXPECT_TRUE(endpoint.address().is_v4()) << endpoint;
  const auto none = look_up_tcp("::1", "80", AF_INET);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), boost::asio::error::host_not_found);
}

TEST(NameLookup, PoolThreadsAreNamedAndHaveASignalStack) {
  std::promise<std::pair<std::string, bool>> seen;
  name_lookup_pool().submit([&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    stack_t s{};
    ::sigaltstack(nullptr, &s);
    seen.set_value({name, (s.ss_flags & SS_DISABLE) == 0});
  });
  const auto [name, signal_stack] = seen.get_future().get();
  EXPECT_EQ(name, "tolv-blocking");
  EXPECT_TRUE(signal_stack);
  EXPECT_NE(&name_lookup_pool(), &BlockingPool::shared()) << "a hung lookup holds up no other blocking job";
}

}  // namespace
}  // namespace tolv::rt
