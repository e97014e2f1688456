#pragma once
// Storage failures on demand for tests: a SQLite VFS over the system's own, made the
// process's default once installed, that fails the reads or the writes of database and
// write-ahead-log files under a chosen folder with a chosen result code until cleared.
// Every other file and every other call passes through unchanged.

#include <filesystem>

namespace tolv::session_telemetry_db::testing {

class FaultVfs {
 public:
  // Registers the VFS as the default (once per process) and gives the one instance.
  static FaultVfs& install();

  // Reads (or writes) of files under `folder` fail with `code` (a SQLite result code,
  // extended ones allowed) from now on.
  void fail_reads(const std::filesystem::path& folder, int code);
  void fail_writes(const std::filesystem::path& folder, int code);
  void clear();
};

}  // namespace tolv::session_telemetry_db::testing
