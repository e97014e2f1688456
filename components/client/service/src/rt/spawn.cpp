#include "rt/spawn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace tolv::rt {

std::string JoinError::failure_message() const { return fmt::format("{} task failed", task); }

namespace {

std::atomic<TaskFailureObserver> task_failure_observer{nullptr};

}  // namespace

void set_task_failure_observer(TaskFailureObserver observer) {
  task_failure_observer.store(observer, std::memory_order_release);
}

namespace detail {

boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) {
    return boost::asio::make_strand(*io);
  }
  if (const auto* strand = ex.target<boost::asio::strand<IoExecutor>>()) {
    return boost::asio::make_strand(strand->get_inner_executor());
  }
  return boost::asio::make_strand(ex);
}

JoinError make_join_error(const std::string& task, std::exception_ptr error, bool aborted) {
  JoinError e{task, {}, false};
  const auto cancelled = [&e] {
    e.cancelled = true;
    e.reason = "task was cancelled";
  };
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& se) {
    if (se.code() == boost::asio::error::operation_aborted) {
      cancelled();
    } else {
      e.reason = se.what();
    }
  } catch (const boost::asio::multiple_exceptions& me) {
    // An awaitable-operator race whose every branch failed. Which exception
    // comes first says nothing: a branch may have failed before the abort, or
    // been cancelled because another failed. Only an abort makes it a cancellation.
    if (aborted) {
      cancelled();
    } else {
      e.reason = me.what();
    }
  } catch (const std::exception& ex) {
    e.reason = ex.what();
  } catch (...) {
    e.reason = "unknown exception";
  }
  if (!e.cancelled) {
    if (const TaskFailureObserver observer = task_failure_observer.load(std::memory_order_acquire)) observer(e);
  }
  return e;
}

}  // namespace detail
}  // namespace tolv::rt
