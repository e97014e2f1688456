#pragma once
// What the stored-file observer is told while a test runs: the one line the service logs
// for each file it keeps aside (or can't).

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/atomic_file.hpp"

namespace tolv::sqlite::testing {

// Listens from construction to destruction; one at a time.
class KeptAsideNotices {
 public:
  KeptAsideNotices() {
    clear();
    platform::set_stored_file_observer(&record);
  }
  ~KeptAsideNotices() { platform::set_stored_file_observer(nullptr); }
  KeptAsideNotices(const KeptAsideNotices&) = delete;
  KeptAsideNotices& operator=(const KeptAsideNotices&) = delete;

  // Every notice so far, or those about `path`.
  [[nodiscard]] std::vector<platform::StoredFileNotice> all() const {
    std::lock_guard lock(mutex());
    return heard();
  }
  [[nodiscard]] std::vector<platform::StoredFileNotice> about(const std::filesystem::path& path) const {
    std::vector<platform::StoredFileNotice> out;
    for (auto& notice : all()) {
      if (notice.path == path) out.push_back(std::move(notice));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex());
    heard().clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<platform::StoredFileNotice>& heard() {
    static std::vector<platform::StoredFileNotice> notices;
    return notices;
  }
  static void record(const platform::StoredFileNotice& notice) {
    std::lock_guard lock(mutex());
    heard().push_back(notice);
  }
};

}  // namespace tolv::sqlite::testing
