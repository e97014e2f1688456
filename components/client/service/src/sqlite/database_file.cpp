/*
 * Opens, checks and watches the one file behind a DatabaseFile. connect() opens and stamps the
 * file with lstat, then runs quick_check. drift() compares a fresh stamp with the one kept after
 * each open or settle(), so another writer or another file at the name shows. keep_aside() closes
 * first and remembers a file it could not move, so the same unchanged file is not tried twice.
 */
#include "sqlite/database_file.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <sqlite3.h>

#include "sqlite/keep_aside.hpp"

namespace tolv::sqlite {

// The moved case is read from the extended code, since plain SQLITE_READONLY also covers ordinary
// read-only failures.
bool is_damage(const SqliteError& error) {
  return error.code == SQLITE_CORRUPT || error.code == SQLITE_NOTADB ||
         error.extended_code == SQLITE_READONLY_DBMOVED;
}

SqliteError damage(std::string problem) { return SqliteError{SQLITE_CORRUPT, SQLITE_CORRUPT, std::move(problem)}; }

SqliteError replaced_while_open() {
  return SqliteError{SQLITE_READONLY, SQLITE_READONLY_DBMOVED, "database file replaced while open"};
}

FileConnection::FileConnection(std::filesystem::path path, OpenOptions options)
    : path_(std::move(path)), options_(options) {}

Result<void> FileConnection::connect() {
  db_.reset();
  auto opened = Database::open(path_.string(), options_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  db_.emplace(std::move(*opened));
  // Stamped before the check, so even a file that fails it has a stamp to compare with.
  left_ = stamp();
  // A damaged file can open and read as empty (a cut one loses its table's pages without
  // a word); the check sees what a read would not.
  auto rows = db_->quick_check();
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A sound file gives exactly one row, "ok"; no rows or any other row is damage.
  if (*rows != std::vector<std::string>{"ok"}) {
    // SQLite heads the first finding with a line naming the database it is in.
    std::string first = rows->empty() ? std::string("no result") : rows->front();
    // Drops everything up to the first newline; with no newline, min gives size-1 and the whole
    // line goes. For example, "*** in database x ***\nrow 5 missing" becomes "row 5 missing".
    if (first.starts_with("*** in database ")) first.erase(0, std::min(first.find('\n'), first.size() - 1) + 1);
    return std::unexpected(damage("database check failed: " + first));
  }
  return {};
}

void FileConnection::close() {
  if (db_) (void)db_->leave_wal_on_close();
  db_.reset();
}

std::optional<FileConnection::Stamp> FileConnection::stamp() const {
  struct stat st {};
  // lstat rather than stat: a link put at the name shows as another inode instead of being
  // followed.
  if (::lstat(path_.c_str(), &st) != 0) return std::nullopt;
  constexpr std::int64_t kNs = 1'000'000'000;
  return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
               st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec};
}

FileConnection::Drift FileConnection::drift() const {
  if (!left_) return Drift::kNone;
  const auto now = stamp();
  if (!now) return Drift::kGone;
  // A different device or inode is replacement, even when size and times match.
  if (now->device != left_->device || now->inode != left_->inode) return Drift::kReplaced;
  return *now == *left_ ? Drift::kNone : Drift::kChanged;
}

void FileConnection::settle() { left_ = stamp(); }

bool FileConnection::keep_aside(std::string_view problem) {
  close();
  const auto found = stamp();
  // The same unchanged file refused before is left alone, and the observer is not told again.
  if (found && found == refused_) return false;
  if (keep_damaged_aside(path_, problem)) {
    refused_.reset();
    return true;
  }
  // A file that then changes gets a new stamp and is tried again.
  refused_ = found;
  return false;
}

}  // namespace tolv::sqlite
