#pragma once
// A fresh, empty directory for a test, removed with everything in it when the object
// goes. Header-only so that test binaries that do not link util can use it too.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tolv::util {

class TempDir {
 public:
  // "<parent>/<prefix>-XXXXXX", made by mkdtemp (mode 0700). `parent` is the system's
  // temporary folder unless a caller needs a short path (a Unix socket's, say).
  explicit TempDir(std::string_view prefix, const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }

  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Tests take permissions away to provoke errors; give them back so that all goes.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    std::error_code walk;
    for (auto it = fs::recursive_directory_iterator(path_, walk); !walk && it != fs::recursive_directory_iterator();
         it.increment(walk)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(path_, ignored);
  }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolv::util
