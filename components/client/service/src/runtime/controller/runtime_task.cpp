#include "runtime/controller/runtime_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/spawn.hpp"

namespace tolv::runtime {

namespace {

boost::asio::awaitable<void> race(rt::CancellationToken token, boost::asio::awaitable<void> body) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The losing branch is cancelled and destroyed at its wait point.
  co_await (std::move(body) || token.cancelled());
}

}  // namespace

void spawn_runtime_task(const boost::asio::any_io_executor& ex, std::string_view /*name*/, rt::CancellationToken token,
                        boost::asio::awaitable<void> body) {
  (void)rt::spawn(ex, std::string(), race(std::move(token), std::move(body)));
}

}  // namespace tolv::runtime
