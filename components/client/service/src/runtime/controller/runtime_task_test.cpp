/*
 * Checks that spawn_runtime_task ends with whichever comes first, the body or the token, including
 * a token cancelled before spawning. The body waits on a second token, and cancelling that token
 * lets the body complete on its own. A Probe counts starts, normal finishes and frame releases, so
 * each case waits for the release and then compares the finish count.
 */
#include "runtime/controller/runtime_task.hpp"

#include <atomic>

#include "runtime/controller/runtime_controller_test_support.hpp"

namespace tolv::runtime {
namespace {

// Records where a body got to; `alive` drops when its frame is released.
struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> released{0};
};

// Its destructor runs when the body's frame is destroyed, whether the body completed or was
// dropped at its wait.
struct ReleaseMark {
  Probe* probe;
  ~ReleaseMark() { ++probe->released; }
};

boost::asio::awaitable<void> body(Probe& probe, rt::CancellationToken wait_for) {
  ReleaseMark mark{&probe};
  ++probe.started;
  co_await wait_for.cancelled();
  ++probe.finished;
}

TEST(RuntimeTask, EndsWithTheBodyOrTheTokenWhicheverComesFirst) {
  rt::test::TestRuntime rt;
  struct Case {
    const char* name;
    bool cancel_before;
    bool cancel_token;
    bool finish_body;
    int finished;
  };
  const Case cases[] = {
      {"token cancelled while the body waits", false, true, false, 0},
      {"body completes on its own", false, false, true, 1},
      {"token already cancelled", true, false, false, 0},
  };
  for (const Case& c : cases) {
    Probe probe;
    rt::CancellationToken token;
    rt::CancellationToken body_done;
    if (c.cancel_before) token.cancel();
    spawn_runtime_task(rt.ex(), "probe", token, body(probe, body_done));
    // With a token cancelled beforehand, the body may never start, so the start is awaited only
    // otherwise, and the check below allows zero or one.
    if (!c.cancel_before) {
      ASSERT_TRUE(test::eventually([&] { return probe.started == 1; })) << c.name;
    }
    if (c.cancel_token) token.cancel();
    if (c.finish_body) body_done.cancel();
    ASSERT_TRUE(test::eventually([&] { return probe.released == 1; })) << c.name;
    EXPECT_LE(probe.started.load(), 1) << c.name;
    EXPECT_EQ(probe.finished.load(), c.finished) << c.name;
    // Cancelling afterwards changes nothing.
    token.cancel();
    body_done.cancel();
    EXPECT_EQ(probe.finished.load(), c.finished) << c.name;
  }
}

}  // namespace
}  // namespace tolv::runtime
