#pragma once
// A database file the service keeps, with its one connection, and what happens when the
// file turns out damaged or is replaced under it.
//
//   auto file = DatabaseFile<>::open(path, options, [](Database& db) { return db.exec(kSchema); });
//   auto saved = file->run([&](Database& db) -> Result<void> { return db.exec(...); });
//
// Opening checks the file (PRAGMA quick_check) before the set-up runs. Damage that SQLite
// reports at the open or in any work (SQLITE_CORRUPT, SQLITE_NOTADB) and a file moved or
// replaced under the open connection (SQLITE_READONLY_DBMOVED, or another file found at
// the name) make the file go aside with its journals: it is renamed
// "<name>.unreadable-<UTC time>" (three such copies stay), the stored-file observer is told
// once, a fresh file is made and set up, and the work that found the damage runs once more
// on it. What the damaged file held is lost to the store; a sound file is never touched.
//
// SQLite keeps the pages it read and, in WAL mode, reads what its log holds rather than
// the file: a file written over in place by someone else would go unnoticed. So before
// each work the file's identity, size and times are compared with what the connection left
// there; when another has changed the file, the connection is closed (its log left as it
// is) and opened and checked again. A change within the file system's clock tick of this
// connection's own last write can't be told apart; SQLite itself still finds what it reads.
//
// Not thread-safe: the owner serialises every use, as for a Database.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sqlite/sqlite.hpp"

namespace tolv::sqlite {

// SQLite's word that the file itself can't be used: corrupt, no database, or moved or
// replaced under the open connection. Other read-only, busy and I/O errors are not the
// file's contents.
[[nodiscard]] bool is_damage(const SqliteError& error);

// Damage found by a store itself (a value that does not decode), for its set-up or work
// to report: SQLITE_CORRUPT.
[[nodiscard]] SqliteError damage(std::string problem);
// Another file found at the name of the open one: SQLITE_READONLY_DBMOVED.
[[nodiscard]] SqliteError replaced_while_open();

// The file and its connection, without the set-up: what DatabaseFile is made of.
class FileConnection {
 public:
  enum class Drift {
    kNone,
    kChanged,   // written in place by someone else
    kReplaced,  // another file (or anything else) now has the name
    kGone,      // nothing has the name any more
  };

  FileConnection(std::filesystem::path path, OpenOptions options);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool connected() const { return db_.has_value(); }
  [[nodiscard]] Database& database() { return *db_; }

  // Opens the connection and checks the file; a finding of the check is SQLITE_CORRUPT
  // "database check failed: <finding>".
  [[nodiscard]] Result<void> connect();
  // Closes the connection; its write-ahead log stays as it is, for the next open.
  void close();
  // What became of the file since this connection last left it.
  [[nodiscard]] Drift drift() const;
  // The file as this connection leaves it.
  void settle();
  // Closes and renames the file and its journals aside, telling the stored-file observer
  // about `problem`. False when it could not be moved; a file that could not be moved
  // once is not tried (nor told) again while it stays as it is.
  [[nodiscard]] bool keep_aside(std::string_view problem);

 private:
  struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  [[nodiscard]] std::optional<Stamp> stamp() const;

  std::filesystem::path path_;
  OpenOptions options_;
  std::optional<Database> db_;
  std::optional<Stamp> left_;     // the file as the connection last left it
  std::optional<Stamp> refused_;  // a file that could not be kept aside
};

// `Error` is SqliteError, or a store's error type with `static Error sqlite(SqliteError)`
// and `sqlite_cause()` giving an optional SqliteError.
template <class Error = SqliteError>
class DatabaseFile {
 public:
  // Brings a connection into use: pragmas, schema, migrations. Runs after every open;
  // it must be safe to run again on a file it has set up.
  using SetUp = std::function<std::expected<void, Error>(Database&)>;

  // A damaged file is kept aside and a fresh one set up. Errors: the open's or the
  // set-up's; one with damage (is_damage) means the damaged file could not be moved.
  [[nodiscard]] static std::expected<DatabaseFile, Error> open(std::filesystem::path path, OpenOptions options,
                                                               SetUp set_up) {
    DatabaseFile file(std::move(path), options, std::move(set_up));
    if (auto opened = file.reopen(); !opened) return std::unexpected(std::move(opened.error()));
    return file;
  }

  // Runs `work` (Database& -> std::expected<T, Error>), a whole unit such as a
  // transaction, on the connection. When the file changed, or `work` found it damaged, see
  // above; `work` runs at most twice, and its last result is the answer.
  template <class Work>
  [[nodiscard]] auto run(Work&& work) -> std::invoke_result_t<Work&, Database&> {
    using Outcome = std::invoke_result_t<Work&, Database&>;
    static_assert(std::is_same_v<typename Outcome::error_type, Error>);
    const std::uint64_t kept_before = kept_aside_;
    if (auto ready = make_ready(); !ready) return Outcome(std::unexpect, std::move(ready.error()));
    Outcome outcome = work(file_.database());
    // One file kept aside per run at the most: a fresh file that fails too is not moved.
    if (!outcome && kept_aside_ == kept_before) {
      if (const SqliteError* cause = sqlite_cause(outcome.error()); cause != nullptr && is_damage(*cause)) {
        if (auto fresh = replace(*cause); !fresh) return Outcome(std::unexpect, std::move(fresh.error()));
        outcome = work(file_.database());
      }
    }
    if (file_.connected()) file_.settle();
    return outcome;
  }

  [[nodiscard]] const std::filesystem::path& path() const { return file_.path(); }
  // The connection as it stands, without any of the above: for tests and benchmarks.
  [[nodiscard]] Database& database() { return file_.database(); }

 private:
  DatabaseFile(std::filesystem::path path, OpenOptions options, SetUp set_up)
      : file_(std::move(path), options), set_up_(std::move(set_up)) {}

  static const SqliteError* sqlite_cause(const Error& error) {
    if constexpr (std::is_same_v<Error, SqliteError>) {
      return &error;
    } else {
      const auto& cause = error.sqlite_cause();
      return cause ? &*cause : nullptr;
    }
  }

  static Error from_sqlite(SqliteError error) {
    if constexpr (std::is_same_v<Error, SqliteError>) {
      return error;
    } else {
      return Error::sqlite(std::move(error));
    }
  }

  std::expected<void, Error> open_once() {
    if (auto connected = file_.connect(); !connected) return std::unexpected(from_sqlite(std::move(connected.error())));
    if (auto set = set_up_(file_.database()); !set) return set;
    file_.settle();
    return {};
  }

  std::expected<void, Error> reopen() {
    auto opened = open_once();
    if (opened) return opened;
    if (const SqliteError* cause = sqlite_cause(opened.error()); cause != nullptr && is_damage(*cause)) {
      return replace(*cause);
    }
    file_.close();
    return opened;
  }

  std::expected<void, Error> replace(const SqliteError& found) {
    ++kept_aside_;
    if (!file_.keep_aside(found.message)) return std::unexpected(from_sqlite(found));
    auto fresh = open_once();
    if (!fresh) file_.close();
    return fresh;
  }

  std::expected<void, Error> make_ready() {
    if (!file_.connected()) return reopen();
    switch (file_.drift()) {
      case FileConnection::Drift::kNone:
        return {};
      case FileConnection::Drift::kReplaced:
        return replace(replaced_while_open());
      case FileConnection::Drift::kChanged:
      case FileConnection::Drift::kGone:
        file_.close();
        return reopen();
    }
    return {};
  }

  FileConnection file_;
  SetUp set_up_;
  std::uint64_t kept_aside_ = 0;  // files this one tried to keep aside
};

}  // namespace tolv::sqlite
