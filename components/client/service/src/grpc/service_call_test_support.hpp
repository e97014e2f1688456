#pragma once
// Tests only: one operation of the service object run on a task of the run-time, as the
// server runs it, with its answer handed back to the test thread.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "grpc/client_control.hpp"
#include "rt/spawn.hpp"

namespace tolv::grpc::test {

template <class Service, class Result, class Req>
Result call_operation(const boost::asio::any_io_executor& ex, Service& service,
                      boost::asio::awaitable<Result> (Service::*operation)(Request<Req>), Req message = Req{}) {
  Request<Req> request;
  request.message = std::move(message);
  auto task = rt::spawn(ex, "service call", (service.*operation)(std::move(request)));
  // Safety net only: a call that takes this long lost a wake-up.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!task.is_finished()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "gave up waiting for: service call\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto result = task.blocking_join();
  if (!result) throw std::runtime_error(result.error().reason);
  return std::move(*result);
}

}  // namespace tolv::grpc::test
