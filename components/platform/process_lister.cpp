#include "platform/process_lister.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/ascii.hpp"

namespace tolv::platform {

namespace {

std::string last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Plain reads: a process that exits mid-read makes read() fail with ESRCH, which
// a file stream would throw out of the listing.
std::optional<std::string> read_text(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class ProcLister final : public ProcessLister {
 public:
  explicit ProcLister(std::filesystem::path root) : root_(std::move(root)) {}

  std::expected<std::vector<std::string>, PlatformError> executable_names() const override {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(root_.c_str()));
    if (!dir) return std::unexpected(PlatformError::from_errno("create process snapshot"));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view pid(entry->d_name);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
      if (auto name = executable_name(root_ / entry->d_name)) names.push_back(std::move(*name));
    }
    return names;
  }

 private:
  // A process that ended meanwhile, or hides all three, is left out.
  static std::optional<std::string> executable_name(const std::filesystem::path& process) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink(process / "exe", ec);
    if (!ec && !exe.empty()) {
      std::string target = exe.string();
      constexpr std::string_view kDeleted = " (deleted)";
      if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
      return last_part(target);
    }
    if (auto cmdline = read_text(process / "cmdline"); cmdline && !cmdline->empty()) {
      return last_part(std::string_view(cmdline->c_str()));
    }
    if (auto comm = read_text(process / "comm")) {
      while (!comm->empty() && comm->back() == '\n') comm->pop_back();
      return comm;
    }
    return std::nullopt;
  }

  std::filesystem::path root_;
};

}  // namespace

std::unique_ptr<ProcessLister> new_process_lister(std::filesystem::path proc_root) {
  return std::make_unique<ProcLister>(std::move(proc_root));
}

std::expected<bool, std::string> is_process_running(const ProcessLister& lister, std::string_view exe_name) {
  auto names = lister.executable_names();
  if (!names) return std::unexpected(names.error().display());
  for (const std::string& name : *names) {
    if (name.size() == exe_name.size() && util::equals_ascii_ignore_case(name, exe_name)) return true;
  }
  return false;
}

std::expected<bool, std::string> is_process_running(std::string_view exe_name) {
  return is_process_running(*new_process_lister(), exe_name);
}

}  // namespace tolv::platform
