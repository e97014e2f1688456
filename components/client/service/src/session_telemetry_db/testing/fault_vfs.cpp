/*
 * Registers, as the process default, a SQLite VFS that wraps the previous default and lets tests
 * make reads or writes fail with a chosen SQLite code, for main database and WAL files whose path
 * starts with a given folder. install builds it once by copying the real VFS and replacing only
 * xOpen. Each opened file is a FaultFile header followed by the real file's memory, and each io
 * method forwards to the real file, read, write and truncate after consulting the shared Faults
 * state. fail_reads, fail_writes and clear change that state under its mutex.
 */
#include "session_telemetry_db/testing/fault_vfs.hpp"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>

namespace tolv::session_telemetry_db::testing {
namespace {

// Shared by test threads and the database thread, so every access holds the mutex; an empty folder
// means no faults.
struct Faults {
  std::mutex mutex;
  std::string folder;
  int read_code = SQLITE_OK;
  int write_code = SQLITE_OK;
};

// A function-local static, built on first use with thread-safe initialization.
Faults& faults() {
  static Faults instance;
  return instance;
}

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// base must come first so SQLite's sqlite3_file pointer can be cast to FaultFile; real points just
// past this header into the same allocation.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // valid until the file is closed; null for files never failed
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

// Decided at each call: a connection opened before the failure was armed meets it too.
int fault_for(sqlite3_file* file, bool write) {
  // A null name, as for journals and temporary files, never fails.
  const char* name = reinterpret_cast<FaultFile*>(file)->name;
  if (name == nullptr) return SQLITE_OK;
  Faults& all = faults();
  std::lock_guard lock(all.mutex);
  // A plain string prefix test: a folder of /tmp/a/data also matches files under /tmp/a/data2.
  if (all.folder.empty() || std::strncmp(name, all.folder.c_str(), all.folder.size()) != 0) return SQLITE_OK;
  return write ? all.write_code : all.read_code;
}

int x_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xClose(real);
}
int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (int code = fault_for(file, false); code != SQLITE_OK) return code;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xRead(real, out, amount, offset);
}
int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (int code = fault_for(file, true); code != SQLITE_OK) return code;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xWrite(real, data, amount, offset);
}
// Truncation counts as a write and fails with the write code.
int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int code = fault_for(file, true); code != SQLITE_OK) return code;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xTruncate(real, size);
}
// Syncs, size queries, locks and shared memory always reach the real file; only reads, writes and
// truncation can be made to fail.
int x_sync(sqlite3_file* file, int flags) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSync(real, flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileSize(real, size);
}
int x_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xLock(real, level);
}
int x_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xUnlock(real, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xCheckReservedLock(real, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileControl(real, op, arg);
}
int x_sector_size(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSectorSize(real);
}
int x_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xDeviceCharacteristics(real);
}
int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmMap(real, page, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  real->pMethods->xShmBarrier(real);
}
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmUnmap(real, delete_flag);
}
// Returning a null page tells SQLite to fall back to an ordinary read.
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  // No memory-mapped reads: every read goes through x_read and its faults.
  (void)file;
  (void)offset;
  (void)amount;
  *out = nullptr;
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  (void)file;
  (void)offset;
  (void)page;
  return SQLITE_OK;
}

int x_open(sqlite3_vfs* /*vfs*/, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  // SQLite calls xClose after a failed xOpen only when pMethods is non-null, so it stays null
  // until the real open succeeds.
  f->base.pMethods = nullptr;
  // The real file's memory sits right after the header, in the room szOsFile reserves.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  // Only main database and WAL files keep their name, so only they can be failed.
  f->name = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0 ? name : nullptr;
  const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  // Without real methods the wrapper stays method-less too, so SQLite never calls through it.
  if (rc == SQLITE_OK && f->real->pMethods != nullptr) f->base.pMethods = &g_methods;
  return rc;
}

// With keep_other, a code of SQLITE_OK leaves the other direction's current code: fail_writes then
// fail_reads fails both. The folder is replaced on every call, so the second call also moves the
// first fault to its folder.
void set(const std::filesystem::path& folder, int read_code, int write_code, bool keep_other) {
  Faults& all = faults();
  std::lock_guard lock(all.mutex);
  all.folder = folder.string();
  if (!keep_other || read_code != SQLITE_OK) all.read_code = read_code;
  if (!keep_other || write_code != SQLITE_OK) all.write_code = write_code;
}

}  // namespace

FaultVfs& FaultVfs::install() {
  // The lambda runs once, on the first install; later calls return the same instance.
  static FaultVfs instance = [] {
    g_real = sqlite3_vfs_find(nullptr);
    // The copy keeps every other VFS function of the real one, such as delete and access,
    // unchanged.
    g_vfs = *g_real;
    g_vfs.zName = "tolv-fault";
    // Room for the FaultFile header plus the real file's own state.
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real->szOsFile;
    g_vfs.xOpen = x_open;
    // The copied link is cleared; registration links this VFS into SQLite's list.
    g_vfs.pNext = nullptr;
    // Version 3 of the io methods includes the shared-memory and fetch entries, so SQLite calls
    // x_fetch rather than mapping memory on its own.
    g_methods = sqlite3_io_methods{3,
                                   x_close,
                                   x_read,
                                   x_write,
                                   x_truncate,
                                   x_sync,
                                   x_file_size,
                                   x_lock,
                                   x_unlock,
                                   x_check_reserved_lock,
                                   x_file_control,
                                   x_sector_size,
                                   x_device_characteristics,
                                   x_shm_map,
                                   x_shm_lock,
                                   x_shm_barrier,
                                   x_shm_unmap,
                                   x_fetch,
                                   x_unfetch};
    // The 1 makes this the default VFS, so connections opened without naming one use it.
    sqlite3_vfs_register(&g_vfs, 1);
    return FaultVfs();
  }();
  return instance;
}

void FaultVfs::fail_reads(const std::filesystem::path& folder, int code) { set(folder, code, SQLITE_OK, true); }
void FaultVfs::fail_writes(const std::filesystem::path& folder, int code) { set(folder, SQLITE_OK, code, true); }
// Resets the folder and both codes, so no file fails afterwards.
void FaultVfs::clear() { set({}, SQLITE_OK, SQLITE_OK, false); }

}  // namespace tolv::session_telemetry_db::testing
