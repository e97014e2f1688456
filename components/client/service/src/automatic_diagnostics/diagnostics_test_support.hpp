#pragma once
// Tests only: the temporary-files folder the bundles go to (a fresh one per test
// process, set as TMPDIR before the first test, with no default log folder to fall back
// on), log folders the tests write, log-line stamps, and an archive as python3's zipfile
// and hashlib read it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "automatic_diagnostics/diagnostic_upload.hpp"
#include "logging/capture.hpp"
#include "logging/format.hpp"
#include "util/hex.hpp"
#include "util/temp_dir.hpp"

namespace tolv::automatic_diagnostics::test {

namespace fs = std::filesystem;

struct TempRoots {
  fs::path outer;  // the system's, before TMPDIR was pointed elsewhere
  std::unique_ptr<util::TempDir> bundles;
};

inline TempRoots& temp_roots() {
  static TempRoots roots;
  return roots;
}

class BundleTempEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    TempRoots& roots = temp_roots();
    roots.outer = fs::temp_directory_path();
    roots.bundles = std::make_unique<util::TempDir>("tolv-diag-tmp", roots.outer);
    ::setenv("TMPDIR", roots.bundles->path().c_str(), 1);
    // No default log folder: a task without one says so.
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
  }
  void TearDown() override { temp_roots().bundles.reset(); }
};

inline ::testing::Environment* const kBundleTempEnvironment =
    ::testing::AddGlobalTestEnvironment(new BundleTempEnvironment);

inline const fs::path& bundle_temp_root() { return temp_roots().bundles->path(); }

// What a folder holds, by name: empty once every bundle was cleaned up.
inline std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

class LogFolder {
 public:
  const fs::path& path() const { return dir_.path(); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

 private:
  util::TempDir dir_{"tolv-diag-logs", temp_roots().outer};
};

// How the service's own lines begin: "2023-11-14T22:13:20.123Z".
inline std::string service_stamp(std::int64_t unix_ms) {
  return logging::format_log_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms)));
}

// How the desktop app's lines begin: "[2023-11-14][22:13:20]".
inline std::string app_stamp(std::int64_t unix_ms) {
  const std::chrono::sys_seconds at{std::chrono::seconds(unix_ms / 1000)};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(at - day);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// A text field's value as a log line shows it: quoted when it holds a space (the tests'
// values need no escapes).
inline std::string shown(std::string_view value) {
  if (!value.empty() && value.find_first_of(" \t=\"\\") == std::string_view::npos) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

// The module's lines as the file layer writes them, without their time.
inline std::vector<std::string> diagnostics_lines(const logging::CaptureSink& capture) {
  std::vector<std::string> out;
  for (const logging::CapturedEvent& e : capture.events()) {
    if (e.target == kDiagnosticsTarget) out.push_back(e.line.substr(e.line.find(' ') + 1));
  }
  return out;
}

struct ZipEntryFacts {
  std::string name;
  std::string date_time;
  std::string mode;  // octal, as Python writes it
  std::int64_t compress_type = 0;
  std::int64_t flag_bits = 0;
  std::string content;
};

struct ZipFacts {
  std::string sha256;
  std::string comment;
  bool crc_ok = false;
  std::vector<ZipEntryFacts> entries;
};

inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(util::hex_digit_value(hex[i]) * 16 + util::hex_digit_value(hex[i + 1])));
  }
  return out;
}

// The archive as python3's zipfile and hashlib see it.
inline ZipFacts read_zip_with_python(const fs::path& archive) {
  const std::string command = "/usr/bin/python3 - '" + archive.string() + "' <<'EOF'\n" +
                              R"(import hashlib, json, sys, zipfile
path = sys.argv[1]
data = open(path, 'rb').read()
z = zipfile.ZipFile(path)
out = {'sha256': hashlib.sha256(data).hexdigest(), 'comment': z.comment.hex(), 'crc_ok': z.testzip() is None,
       'entries': []}
for i in z.infolist():
    out['entries'].append({'name': i.filename, 'date_time': '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time,
                           'mode': oct(i.external_attr >> 16), 'compress_type': i.compress_type,
                           'flag_bits': i.flag_bits, 'content': z.read(i).hex()})
print(json.dumps(out))
)" "EOF\n";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  ZipFacts facts;
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(output, ec);
  if (ec || !parsed.is_object()) {
    ADD_FAILURE() << "python3 could not read " << archive << ": " << output;
    return facts;
  }
  const boost::json::object& o = parsed.as_object();
  facts.sha256 = o.at("sha256").as_string().c_str();
  facts.comment = o.at("comment").as_string().c_str();
  facts.crc_ok = o.at("crc_ok").as_bool();
  for (const boost::json::value& e : o.at("entries").as_array()) {
    const boost::json::object& entry = e.as_object();
    facts.entries.push_back(ZipEntryFacts{.name = entry.at("name").as_string().c_str(),
                                          .date_time = entry.at("date_time").as_string().c_str(),
                                          .mode = entry.at("mode").as_string().c_str(),
                                          .compress_type = entry.at("compress_type").as_int64(),
                                          .flag_bits = entry.at("flag_bits").as_int64(),
                                          .content = from_hex(entry.at("content").as_string())});
  }
  return facts;
}

// `work` run as a user without rights to root's files (as root, in a child process
// that drops to "nobody"); its result text.
inline std::string run_unprivileged(const std::function<std::string()>& work) {
  if (::geteuid() != 0) return work();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string result = "could not drop privileges";
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) result = work();
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

}  // namespace tolv::automatic_diagnostics::test
