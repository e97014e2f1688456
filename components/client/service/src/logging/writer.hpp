#pragma once
// The non-blocking log writer: callers hand finished lines to a bounded queue and
// never wait; one thread of its own writes them out. When the queue is full, new
// lines are dropped and counted. Dropping the guard writes out what is queued and
// ends the thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tolv::logging {

// Where the writer thread puts the lines. Called only from the writer thread.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes a batch of whole lines; returns the error of a failed write.
  virtual std::error_code write(std::string_view lines) = 0;
};

// Appends to an open file descriptor, which it owns and closes.
[[nodiscard]] std::unique_ptr<LineSink> fd_sink(int fd);

inline constexpr std::size_t kWriterQueueCapacity = 8192;

class NonBlockingWriter {
 public:
  // `capacity` is rounded up to a power of two.
  explicit NonBlockingWriter(std::unique_ptr<LineSink> sink,
                             std::size_t capacity = kWriterQueueCapacity);
  ~NonBlockingWriter();  // drains, then joins the thread

  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // Queues one line (with its line end). False when the queue was full or the writer
  // has stopped; the line is then dropped. Never blocks.
  bool try_write(std::string&& line) noexcept;

  [[nodiscard]] std::uint64_t dropped() const noexcept;
  [[nodiscard]] std::size_t capacity() const noexcept;

  // Writes out everything queued so far and ends the thread; later lines are dropped.
  // Idempotent; the destructor calls it.
  void stop() noexcept;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// Keeps the file writer running. Dropping it writes out what the writer holds and ends
// its thread, even while the installed logger still refers to the writer.
class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  ~WriterGuard() {
    if (writer_) writer_->stop();
  }
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept {
    if (this != &other) {
      if (writer_) writer_->stop();
      writer_ = std::move(other.writer_);
    }
    return *this;
  }

  [[nodiscard]] NonBlockingWriter& writer() const { return *writer_; }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

}  // namespace tolv::logging
