#include "rt/runtime.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/thread.hpp"

namespace tolv::rt {

struct Runtime::Impl {
  // The hint of one thread keeps asio from waking a second thread for every
  // event: told of more threads, the thread that leaves the readiness wait
  // with a handler wakes another to wait in its place, and a handler that
  // posts wakes another to run it, so each event costs two wake-ups. With it,
  // the thread that takes an event runs what it leads to; the others still take
  // work queued from outside the pool, and every structure stays locked.
  Impl(std::size_t n, std::string name) : threads(n < 1 ? 1 : n), thread_name(std::move(name)), ctx(1) {}

  std::size_t threads;
  std::string thread_name;
  boost::asio::io_context ctx;
  // Keeps run() going while every task waits on a primitive or a timer.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> pool;
};

Runtime::Runtime(std::size_t threads, std::string thread_name)
    : impl_(std::make_unique<Impl>(threads, std::move(thread_name))) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  if (!impl_->pool.empty()) {
    return;
  }
  impl_->ctx.restart();
  impl_->guard.emplace(impl_->ctx.get_executor());
  for (std::size_t i = 0; i < impl_->threads; ++i) {
    impl_->pool.push_back(start_thread(impl_->thread_name, [ctx = &impl_->ctx] {
      // A handler that throws ends only itself; spawned tasks never throw here.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
        }
      }
    }));
  }
}

void Runtime::stop() {
  impl_->guard.reset();
  impl_->ctx.stop();
}

void Runtime::join() {
  for (auto& t : impl_->pool) {
    if (t.joinable()) {
      t.join();
    }
  }
  impl_->pool.clear();
}

std::size_t Runtime::thread_count() const noexcept { return impl_->threads; }

boost::asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

boost::asio::io_context& Runtime::context() noexcept { return impl_->ctx; }

}  // namespace tolv::rt
