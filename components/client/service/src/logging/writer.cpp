#include "logging/writer.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "logging/format.hpp"
#include "logging/log.hpp"
#include "rt/thread.hpp"

namespace tolv::logging {
namespace {

// Lines lost to a full queue are otherwise lost without a word: the next batch
// says how many.
void append_drop_notice(std::string& batch, std::uint64_t count) {
  const Field fields[] = {{"count", count}};
  fmt::memory_buffer line;
  append_event_line(line, Event{Level::kWarn, "tolv_service::logging", "log lines dropped", fields},
                    std::chrono::system_clock::now(), false);
  batch.append(line.data(), line.size());
}

class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::error_code write(std::string_view lines) override {
    while (!lines.empty()) {
      const ssize_t n = ::write(fd_, lines.data(), lines.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errno, std::system_category()};
      }
      lines.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// The bounded multi-producer queue (Vyukov's ring): a slot's sequence number says
// whether it is free for the producer at `pos` or full for the consumer at `pos`.
struct Cell {
  std::atomic<std::size_t> sequence;
  std::string line;
};

}  // namespace

std::unique_ptr<LineSink> fd_sink(int fd) { return std::make_unique<FdSink>(fd); }

struct NonBlockingWriter::Core {
  explicit Core(std::unique_ptr<LineSink> s, std::size_t capacity)
      : sink(std::move(s)), cells(std::bit_ceil(std::max<std::size_t>(capacity, 2))),
        mask(cells.size() - 1) {
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
  }

  bool push(std::string&& line) noexcept {
    if (stopped.load(std::memory_order_acquire)) return false;
    std::size_t pos = enqueue_pos.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells[pos & mask];
      const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = enqueue_pos.load(std::memory_order_relaxed);
      }
    }
    cell->line = std::move(line);
    cell->sequence.store(pos + 1, std::memory_order_release);
    // Pairs with the fence in `run`: either the writer sees this line before it
    // sleeps, or this side sees that it sleeps and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_relaxed)) wake();
    return true;
  }

  // Single consumer: the writer thread.
  bool pop(std::string& out) {
    Cell& cell = cells[dequeue_pos & mask];
    const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
    if (static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(dequeue_pos + 1) < 0) return false;
    out.swap(cell.line);
    cell.line.clear();
    cell.sequence.store(dequeue_pos + mask + 1, std::memory_order_release);
    ++dequeue_pos;
    return true;
  }

  bool has_line() const {
    const Cell& cell = cells[dequeue_pos & mask];
    return cell.sequence.load(std::memory_order_acquire) == dequeue_pos + 1;
  }

  void wake() noexcept {
    wake_count.fetch_add(1, std::memory_order_release);
    wake_count.notify_one();
  }

  // Writes what is queued in batches; returns after the queue was seen empty.
  void drain(std::string& batch, std::string& line) {
    for (;;) {
      batch.clear();
      while (batch.size() < kBatchBytes && pop(line)) batch += line;
      // At the batch's end: lines are dropped while the queue is full, so after what it held.
      if (const std::uint64_t now_dropped = dropped.load(std::memory_order_relaxed); now_dropped != reported_dropped) {
        append_drop_notice(batch, now_dropped - reported_dropped);
        reported_dropped = now_dropped;
      }
      if (batch.empty()) return;
      if (auto ec = sink->write(batch); ec && !write_failed) {
        write_failed = true;  // one complaint; the lines of a failing file are lost anyway
        std::string msg = "[tolv-service] log file write failed: " + ec.message() + " (os error " +
                          std::to_string(ec.value()) + ")\n";
        (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      }
    }
  }

  void run() {
    std::string batch;
    std::string line;
    batch.reserve(kBatchBytes + 1024);
    for (;;) {
      drain(batch, line);
      if (stopping.load(std::memory_order_acquire)) {
        drain(batch, line);
        return;
      }
      const std::uint32_t seen = wake_count.load(std::memory_order_acquire);
      sleeping.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (!has_line() && !stopping.load(std::memory_order_acquire)) wake_count.wait(seen);
      sleeping.store(false, std::memory_order_relaxed);
    }
  }

  static constexpr std::size_t kBatchBytes = 64 * 1024;

  std::unique_ptr<LineSink> sink;
  std::vector<Cell> cells;
  const std::size_t mask;
  alignas(64) std::atomic<std::size_t> enqueue_pos{0};
  alignas(64) std::size_t dequeue_pos = 0;
  alignas(64) std::atomic<bool> sleeping{false};
  std::atomic<std::uint32_t> wake_count{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> dropped{0};
  std::uint64_t reported_dropped = 0;  // writer thread only
  bool write_failed = false;
  std::thread thread;
};

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : core_(std::make_shared<Core>(std::move(sink), capacity)) {
  core_->thread = rt::start_thread("tolv-log-writer", [core = core_.get()] { core->run(); });
}

NonBlockingWriter::~NonBlockingWriter() { stop(); }

bool NonBlockingWriter::try_write(std::string&& line) noexcept {
  if (core_->push(std::move(line))) return true;
  core_->dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::uint64_t NonBlockingWriter::dropped() const noexcept {
  return core_->dropped.load(std::memory_order_relaxed);
}

std::size_t NonBlockingWriter::capacity() const noexcept { return core_->cells.size(); }

void NonBlockingWriter::stop() noexcept {
  if (core_->stopped.exchange(true, std::memory_order_acq_rel)) return;
  core_->stopping.store(true, std::memory_order_release);
  core_->wake();
  if (core_->thread.joinable()) core_->thread.join();
}

}  // namespace tolv::logging
