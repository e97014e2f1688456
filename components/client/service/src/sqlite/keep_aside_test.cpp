/*
 * Tests keep_damaged_aside on real files in a temporary directory. One test moves a WAL database
 * whose last commit is only in its log, then checks the moved copy still opens and reads. The
 * other makes twenty quick moves and checks that each gets a distinct name. The helpers read a
 * whole file, match the stamped name shape, and append a suffix to a path.
 */
#include "sqlite/keep_aside.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "sqlite/sqlite.hpp"
#include "util/temp_dir.hpp"

namespace tolv::sqlite {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "<prefix>YYYYMMDDTHHMMSS.mmmZ"
bool is_stamped(const std::string& name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view stamp = std::string_view(name).substr(prefix.size());
  // Each '#' stands for any digit and every other character must match itself, so a stamp is
  // exactly 20 characters long.
  constexpr std::string_view kShape = "########T######.###Z";
  if (stamp.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (kShape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != kShape[i]) return false;
  }
  return true;
}

fs::path with_suffix(fs::path path, std::string_view suffix) {
  // operator+= appends to the last path element rather than adding a new one: "store.sqlite3" plus
  // "-wal" gives "store.sqlite3-wal".
  path += suffix;
  return path;
}

// A database whose last commit is only in its write-ahead log: kept aside with the log,
// the copy still holds the row, and no side file is left under the old name.
TEST(KeepAside, TakesTheLogAlongAndLeavesNothingBehind) {
  util::TempDir dir("tolv-keep-aside");
  const fs::path path = dir / "store.sqlite3";
  {
    auto db = Database::open(path.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_journal_mode(JournalMode::kWal));
    ASSERT_TRUE(db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (42)"));
    // Without this the close would checkpoint the log into the file, and there would be no log to
    // carry along.
    ASSERT_TRUE(db->leave_wal_on_close());
  }
  ASSERT_GT(fs::file_size(with_suffix(path, "-wal")), 0u) << "the log was not copied in on close";
  const std::string log = contents(with_suffix(path, "-wal"));
  const std::string file = contents(path);

  auto kept = keep_damaged_aside(path, "found damaged");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(is_stamped(kept->filename().string(), "store.sqlite3.unreadable-")) << *kept;
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(with_suffix(path, suffix))) << suffix;
  }
  EXPECT_EQ(contents(*kept), file);
  EXPECT_EQ(contents(with_suffix(*kept, "-wal")), log);
  EXPECT_FALSE(fs::exists(with_suffix(*kept, "-journal"))) << "no side file is made up";

  // Opening the copy reads the log that sits beside it, so row 42 shows only if the log moved
  // under the matching name.
  auto copy = Database::open(kept->string());
  ASSERT_TRUE(copy);
  auto row = copy->prepare("SELECT x FROM t");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->step().value(), StepResult::kRow);
  EXPECT_EQ(row->column_int64(0), 42);
}

TEST(KeepAside, EachCopyGetsANameOfItsOwn) {
  util::TempDir dir("tolv-keep-aside");
  const fs::path path = dir / "store.sqlite3";
  std::set<fs::path> names;
  for (int round = 0; round < 20; ++round) {
    // Each round writes its own number, so a copy's contents tie it to its round; rounds this
    // quick can share a millisecond.
    std::ofstream(path) << round;
    auto kept = keep_damaged_aside(path, "found damaged");
    ASSERT_TRUE(kept);
    names.insert(*kept);
    EXPECT_EQ(contents(*kept), std::to_string(round));
  }
  EXPECT_EQ(names.size(), 20u) << "a copy made in the same millisecond as another gets a number";
}

}  // namespace
}  // namespace tolv::sqlite
