#pragma once

// The two forms of the drive step over one algorithm: a step that runs until
// it has a result or would have to wait. The non-waiting form answers
// would-block there; the streaming form waits on the transport's Select (or
// yields once to the run-time) and steps again.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "networking/probe-runtime/probe_transport.hpp"
#include "rt/ready_flag.hpp"
#include "rt/select.hpp"

namespace tolv::runtime_transport {

struct DriveTurn {
  std::optional<probe_runtime::DriveStep> done;  // none: the step would wait
  bool yield = false;                            // wait for one run-time turn only
};

// What the last drive step waits for. A start sends its copies itself and
// wakes a waiting step (through `replan`, a branch of its Select) only when
// that step watches too little: an earlier deadline, writability, or flow
// events the start queued.
struct DrivePlan {
  rt::ReadyFlag replan;
  std::optional<probe_runtime::Instant> deadline;
  bool write = false;

  void planned(std::optional<probe_runtime::Instant> at, bool want_write) {
    deadline = at;
    write = want_write;
  }
  void after_start(bool events_queued, bool want_write, std::optional<probe_runtime::Instant> earliest) {
    if (events_queued || (want_write && !write) || (earliest && (!deadline || *earliest < *deadline))) {
      replan.raise();
    }
  }
};

template <class StepFn>
probe_runtime::DriveStep drive_without_waiting(StepFn&& step) {
  DriveTurn turn = step();
  if (turn.done) return std::move(*turn.done);
  return probe_runtime::DriveWouldBlock{};
}

template <class StepFn>
boost::asio::awaitable<probe_runtime::StreamingDriveStep> drive_streaming(StepFn step, rt::Select& select) {
  for (;;) {
    DriveTurn turn = step();
    if (turn.done) {
      probe_runtime::DriveStep& d = *turn.done;
      if (!d) co_return std::unexpected(std::move(d.error()));
      if (auto* e = std::get_if<probe_runtime::FlowEvent>(&*d)) co_return std::optional(std::move(*e));
      co_return std::optional<probe_runtime::FlowEvent>();
    }
    if (turn.yield) {
      auto ex = co_await boost::asio::this_coro::executor;
      auto yield = boost::asio::post(ex, boost::asio::use_awaitable);
      co_await std::move(yield);
    } else {
      co_await select.wait();
    }
  }
}

}  // namespace tolv::runtime_transport
