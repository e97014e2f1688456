// A process killed while it writes: after the restart every request that was answered
// is in the file, none is there in part, and the file passes its check.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sqlite/sqlite.hpp"
#include "util/temp_dir.hpp"

extern char** environ;

namespace tolv::session_telemetry_db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child's output, line by line, up to its end or the deadline.
class ChildLines {
 public:
  explicit ChildLines(int fd) : fd_(fd) {}
  // The next line; none at the end of the output or when nothing came before `deadline`.
  std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

pid_t spawn_child(const fs::path& db_path, long first_round, int& out_fd) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string program = TOLV_TELEMETRY_CRASH_CHILD;
  const std::string path = db_path.string();
  const std::string round = std::to_string(first_round);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                  const_cast<char*>(round.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  out_fd = pipe_fds[0];
  return pid;
}

std::int64_t count(sqlite::Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement) << statement.error().message;
  if (!statement || statement->step().value_or(sqlite::StepResult::kDone) != sqlite::StepResult::kRow) return -1;
  return statement->column_int64(0);
}

TEST(TelemetryDbCrash, AnsweredRequestsSurviveAKillAndNoneIsHalfApplied) {
  util::TempDir dir("tolv-telemetry-crash");
  const fs::path db_path = dir / "analytics" / "session-network.sqlite3";
  // Killed after this many answers, then after a little more: somewhere inside the
  // next request, a different place each time.
  struct Kill {
    int answers;
    std::chrono::microseconds later;
  };
  const Kill kills[] = {{1, 0us}, {3, 200us}, {7, 700us}, {12, 1500us}, {20, 0us}};
  std::set<std::string> answered;
  long first_round = 0;
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.answers);
    int fd = -1;
    const pid_t child = spawn_child(db_path, first_round, fd);
    ASSERT_GT(child, 0);
    first_round += 1'000;
    ChildLines lines(fd);
    // A hang would be a fault of its own; the margin is wide for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    ASSERT_EQ(lines.next(deadline), "started");
    int seen = 0;
    while (seen < kill.answers) {
      auto line = lines.next(deadline);
      ASSERT_TRUE(line) << "the child stopped answering";
      answered.insert(*line);
      ++seen;
    }
    // Whatever it answers while the kill is on its way counts too.
    const auto kill_at = std::chrono::steady_clock::now() + kill.later;
    while (auto line = lines.next(kill_at)) answered.insert(*line);
    ::kill(child, SIGKILL);
    while (auto line = lines.next(deadline)) answered.insert(*line);
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

    auto db = sqlite::Database::open(db_path.string());
    ASSERT_TRUE(db);
    EXPECT_EQ(db->quick_check().value(), std::vector<std::string>{"ok"});
    for (const std::string& id : answered) {
      const auto dash = id.find('-');
      const std::string kind = id.substr(0, dash);
      const std::string round = id.substr(dash + 1);
      if (kind == "event") {
        EXPECT_EQ(count(*db, fmt::format("SELECT count(*) FROM client_event_outbox WHERE event_id = '{}'", id)), 1) << id;
      } else if (kind == "batch") {
        EXPECT_EQ(count(*db, fmt::format("SELECT count(*) FROM analytics_outbox WHERE event_id = '{}'", id)), 1) << id;
      } else {
        EXPECT_EQ(count(*db, fmt::format("SELECT count(*) FROM game_sessions WHERE traffic_session_id = 'ts-{}' "
                                         "AND ended_at_ms IS NOT NULL", round)),
                  1)
            << id;
      }
    }
    // All or nothing: a flushed batch has its three samples, no sample is without its
    // batch, an ended session has its snapshot and its three events.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM analytics_outbox AS a WHERE (SELECT count(*) FROM network_samples AS s "
                         "WHERE s.event_id = a.event_id) <> 3"),
              0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM network_samples AS s WHERE NOT EXISTS "
                         "(SELECT 1 FROM analytics_outbox AS a WHERE a.event_id = s.event_id)"),
              0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM game_sessions AS g WHERE g.ended_at_ms IS NOT NULL AND ("
                         "g.snapshot_proto IS NULL OR (SELECT count(*) FROM client_event_outbox AS c "
                         "WHERE c.event_id IN ('started-' || substr(g.traffic_session_id, 4), "
                         "'ended-' || substr(g.traffic_session_id, 4), "
                         "'session-cqs-v1:user-crash:' || g.traffic_session_id || ':0')) <> 3)"),
              0);
  }
}

}  // namespace
}  // namespace tolv::session_telemetry_db
