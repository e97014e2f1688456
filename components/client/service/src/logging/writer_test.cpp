/*
 * Tests NonBlockingWriter with RecordingSink, a sink whose write() can be held open through a
 * shared State, so the writer thread stalls and the queue fills on demand. The tests check four
 * things. Every line arrives in order before stop() returns, and later lines are refused. A full
 * queue keeps the oldest lines and drops and counts the newest. Each run of drops gets one notice
 * with its own count. Lines from several producers keep each producer's order.
 */
#include "logging/writer.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::logging {
namespace {

// Builds "t<thread> i<index>\n", the format the order check parses with sscanf.
std::string fmt_line(int t, int i) { return "t" + std::to_string(t) + " i" + std::to_string(i) + "\n"; }

// Collects what the writer thread writes; can hold the writer thread inside write().
class RecordingSink final : public LineSink {
 public:
  // Shared through shared_ptr, so the test can still read written after the writer and its sink
  // are destroyed.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::string written;
    // While hold is true, write() blocks; entered tells the test that the writer thread is inside
    // write().
    bool hold = false;
    bool entered = false;
  };

  explicit RecordingSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::error_code write(std::string_view lines) override {
    std::unique_lock lock(state_->mutex);
    state_->entered = true;
    // Notifies before waiting, so a test waiting on entered wakes even though this call is about
    // to block on hold.
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return !state_->hold; });
    state_->written.append(lines);
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

TEST(NonBlockingWriter, WritesEveryLineInOrderBeforeStopReturns) {
  auto state = std::make_shared<RecordingSink::State>();
  std::string expected;
  {
    // The default queue has 8192 slots, so 5000 lines fit even if the writer never ran, and every
    // try_write must succeed.
    NonBlockingWriter writer(std::make_unique<RecordingSink>(state));
    for (int i = 0; i < 5000; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      expected += line;
      ASSERT_TRUE(writer.try_write(std::move(line)));
      if (i % 1000 == 0) std::this_thread::yield();
    }
    // stop() drains the queue before it joins the thread, so written is complete afterwards and
    // try_write refuses new lines.
    writer.stop();
    EXPECT_FALSE(writer.try_write("late\n"));
  }
  // Checked after the scope ends; the destructor's second stop() returns at once.
  EXPECT_EQ(state->written, expected);
}

TEST(NonBlockingWriter, DropsNewLinesWhileFullAndNeverBlocks) {
  auto state = std::make_shared<RecordingSink::State>();
  state->hold = true;
  // 64 is already a power of two, so the capacity stays 64.
  NonBlockingWriter writer(std::make_unique<RecordingSink>(state), 64);
  ASSERT_EQ(writer.capacity(), 64u);

  // The first line goes straight to the sink and holds the writer thread there.
  ASSERT_TRUE(writer.try_write("first\n"));
  {
    std::unique_lock lock(state->mutex);
    // Once the writer thread is parked in write() with "first", the queue is empty and nothing
    // drains it, so exactly 64 of the next 200 fit and 136 are dropped.
    ASSERT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->entered; }));
  }
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    if (writer.try_write("queued " + std::to_string(i) + "\n")) ++accepted;
  }
  EXPECT_EQ(accepted, 64);
  EXPECT_EQ(writer.dropped(), 200u - 64u);

  {
    std::lock_guard lock(state->mutex);
    state->hold = false;
  }
  state->cv.notify_all();
  // After the release, the writer finishes "first", drains the 64 queued lines, and appends the
  // notice with count 136 at the end of that batch.
  writer.stop();
  // The oldest lines were kept; the newest were the ones dropped, and the file says how many.
  const std::string& written = state->written;
  const auto last_kept = written.find("queued 63\n");
  EXPECT_NE(last_kept, std::string::npos);
  EXPECT_EQ(written.find("queued 64\n"), std::string::npos);
  const std::string_view notice_text = " WARN tolv_service::logging: log lines dropped count=136\n";
  const auto notice = written.find(notice_text);
  ASSERT_NE(notice, std::string::npos) << written;
  EXPECT_GT(notice, last_kept);
  // reported_dropped now equals dropped, so no later batch repeats the notice.
  EXPECT_EQ(written.find("log lines dropped", notice + notice_text.size()), std::string::npos)
      << "one notice for one gap";
}

// Each gap gets its own notice with the lines lost since the previous one; a
// writer that never dropped a line writes none.
TEST(NonBlockingWriter, EveryGapIsCountedOnItsOwn) {
  auto state = std::make_shared<RecordingSink::State>();
  // With capacity 4, holding the writer on one line leaves exactly 4 free slots, so 4 + n writes
  // drop n.
  NonBlockingWriter writer(std::make_unique<RecordingSink>(state), 4);
  auto hold_writer_in_sink = [&](std::string first) {
    {
      std::lock_guard lock(state->mutex);
      state->hold = true;
      // entered is reset so the wait below sees this hold and not the previous one.
      state->entered = false;
    }
    ASSERT_TRUE(writer.try_write(std::move(first)));
    std::unique_lock lock(state->mutex);
    ASSERT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->entered; }));
  };
  auto release = [&] {
    {
      std::lock_guard lock(state->mutex);
      state->hold = false;
    }
    state->cv.notify_all();
  };
  // Polls for about 30 s, taking the lock so written is not read while write() appends to it.
  auto wait_written = [&](std::string_view text) {
    for (int i = 0; i < 30000; ++i) {
      {
        std::lock_guard lock(state->mutex);
        if (state->written.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };

  ASSERT_TRUE(writer.try_write("clean\n"));
  // "clean" goes out while dropped is 0, so no notice can come before it.
  ASSERT_TRUE(wait_written("clean\n"));
  hold_writer_in_sink("a\n");
  for (int i = 0; i < 4 + 5; ++i) writer.try_write("gap1\n");
  release();
  // The first notice counts only the 5 surplus lines; the 4 gap1 lines fit in the queue.
  ASSERT_TRUE(wait_written("log lines dropped count=5\n")) << state->written;

  hold_writer_in_sink("b\n");
  // For the second gap the notice must say count=2, the drops since the last report, not the
  // running total of 7.
  for (int i = 0; i < 4 + 2; ++i) writer.try_write("gap2\n");
  release();
  writer.stop();
  // dropped() keeps the running total, 5 + 2.
  EXPECT_EQ(writer.dropped(), 7u);
  const std::string& written = state->written;
  // The first notice in the output is the count=5 one, so no notice came earlier.
  EXPECT_EQ(written.find("log lines dropped"), written.find("log lines dropped count=5\n")) << written;
  EXPECT_NE(written.find("log lines dropped count=2\n"), std::string::npos) << written;
  EXPECT_LT(written.find("clean\n"), written.find("log lines dropped")) << "nothing was dropped before";
}

TEST(NonBlockingWriter, ManyThreadsKeepTheirOwnOrder) {
  auto state = std::make_shared<RecordingSink::State>();
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  {
    // The writer's scope ends after the joins, so its destructor drains everything into written
    // before the checks.
    NonBlockingWriter writer(std::make_unique<RecordingSink>(state));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // The queue holds 8192 lines, so nothing is dropped while the writer keeps up;
          // retry on the rare full queue to keep the check exact.
          std::string line = fmt_line(t, i);
          while (!writer.try_write(std::string(line))) std::this_thread::yield();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  while (pos < state->written.size()) {
    const std::size_t end = state->written.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    int t = 0, i = 0;
    // A retried line means one was dropped, so the writer may slip in a notice; such lines are
    // skipped, and every other line must parse.
    if (state->written.compare(pos, 1, "t") != 0) {  // a retried line counts as dropped
      EXPECT_NE(state->written.substr(pos, end - pos).find("log lines dropped count="), std::string::npos);
      pos = end + 1;
      continue;
    }
    ASSERT_EQ(std::sscanf(state->written.c_str() + pos, "t%d i%d", &t, &i), 2);
    // Each thread's index must rise by exactly 1 from 0: a gap or a reordering within a thread
    // fails here, while interleaving between threads does not.
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    pos = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
}  // namespace tolv::logging
