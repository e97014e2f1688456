#include "logging/writer.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::logging {
namespace {

std::string fmt_line(int t, int i) { return "t" + std::to_string(t) + " i" + std::to_string(i) + "\n"; }

// Collects what the writer thread writes; can hold the writer thread inside write().
class RecordingSink final : public LineSink {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::string written;
    bool hold = false;
    bool entered = false;
  };

  explicit RecordingSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::error_code write(std::string_view lines) override {
    std::unique_lock lock(state_->mutex);
    state_->entered = true;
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
    NonBlockingWriter writer(std::make_unique<RecordingSink>(state));
    for (int i = 0; i < 5000; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      expected += line;
      ASSERT_TRUE(writer.try_write(std::move(line)));
      if (i % 1000 == 0) std::this_thread::yield();
    }
    writer.stop();
    EXPECT_FALSE(writer.try_write("late\n"));
  }
  EXPECT_EQ(state->written, expected);
}

TEST(NonBlockingWriter, DropsNewLinesWhileFullAndNeverBlocks) {
  auto state = std::make_shared<RecordingSink::State>();
  state->hold = true;
  NonBlockingWriter writer(std::make_unique<RecordingSink>(state), 64);
  ASSERT_EQ(writer.capacity(), 64u);

  // The first line goes straight to the sink and holds the writer thread there.
  ASSERT_TRUE(writer.try_write("first\n"));
  {
    std::unique_lock lock(state->mutex);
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
  writer.stop();
  // The oldest lines were kept; the newest were the ones dropped.
  EXPECT_NE(state->written.find("queued 63\n"), std::string::npos);
  EXPECT_EQ(state->written.find("queued 64\n"), std::string::npos);
}

TEST(NonBlockingWriter, ManyThreadsKeepTheirOwnOrder) {
  auto state = std::make_shared<RecordingSink::State>();
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  {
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
    ASSERT_EQ(std::sscanf(state->written.c_str() + pos, "t%d i%d", &t, &i), 2);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    pos = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
}  // namespace tolv::logging
