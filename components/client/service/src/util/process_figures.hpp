#pragma once
// What a benchmark reads of its own process to show flat memory and descriptors.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tolv::util {

inline long resident_kib() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Less the descriptor the listing itself holds open.
inline long open_fds() {
  long n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n - 1 : 0;
}

}  // namespace tolv::util
