#pragma once
// The fixture of the telemetry database's tests: a data folder of its own, a manual
// clock, a direct connection for the handlers and the thread as the service starts it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/ended_sessions.hpp"
#include "session_telemetry_db/outboxes.hpp"
#include "session_telemetry_db/pruning.hpp"
#include "session_telemetry_db/session_network_db.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "session_telemetry_db/telemetry_sql.hpp"
#include "session_telemetry_db/testing/telemetry_db_fixture.hpp"
#include "session_telemetry_db/traffic_sessions.hpp"
#include "state/clock.hpp"
#include "util/temp_dir.hpp"

namespace tolv::session_telemetry_db {

// The manual clock's wall time at the start of every test, in Unix ms.
inline constexpr std::int64_t kTestNowMs = 1'700'000'000'000;

template <class T>
std::unique_ptr<T> own(T value) {
  return std::make_unique<T>(std::move(value));
}

class TelemetryDbTest : public ::testing::Test {
 protected:
  TelemetryDbTest() {
    runtime_.start();
    config_.database_path = db_path();
  }

  std::filesystem::path db_path() const { return dir_ / "analytics" / "session-network.sqlite3"; }

  // The handlers' connection, opened on first use.
  sqlite::Database& db() {
    if (!db_) {
      auto opened = open_session_network_db(db_path());
      if (!opened) throw std::runtime_error(opened.error().display());
      db_.emplace(std::move(*opened));
    }
    return db_->database();
  }
  void close_db() { db_.reset(); }

  TelemetryDbContext context() const { return TelemetryDbContext{config_, *clock_}; }

  // A request run straight on the handlers' connection.
  template <class Kind>
  auto run(const Kind& request) {
    return handle_request(db(), context(), request);
  }

  // The thread on the test's file, as the service starts it.
  SessionTelemetryDb start() {
    auto started = testing::start_telemetry_db(runtime_, config_, clock_);
    if (!started) throw std::runtime_error(started.error().display());
    return std::move(*started);
  }
  template <class Kind>
  TelemetryDbResult<typename Kind::Value> call(const SessionTelemetryDb& db, Kind request) {
    return rt::block_on(runtime_.executor(), telemetry_db_call(db, std::move(request)));
  }

  void exec(std::string_view sql) {
    auto done = db().exec(sql);
    ASSERT_TRUE(done) << done.error().message << " in " << sql;
  }
  // The first column of the first row as an integer; -1 without a row.
  std::int64_t number(std::string_view sql, std::initializer_list<SqlValue> values = {}) {
    auto statement = prepare_bound(db(), sql, values);
    EXPECT_TRUE(statement) << statement.error().display();
    if (!statement) return -1;
    auto row = next_row(*statement);
    return row && *row ? statement->column_int64(0) : -1;
  }
  // The first column of every row as text ("NULL" for NULL).
  std::vector<std::string> texts(std::string_view sql, std::initializer_list<SqlValue> values = {}) {
    std::vector<std::string> out;
    auto statement = prepare_bound(db(), sql, values);
    EXPECT_TRUE(statement) << statement.error().display();
    if (!statement) return out;
    while (true) {
      auto row = next_row(*statement);
      if (!row || !*row) return out;
      out.push_back(statement->column_is_null(0) ? "NULL" : statement->column_text(0));
    }
  }

  logging::CaptureSink capture_;
  rt::Runtime runtime_{2};
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  // The database thread closes its connection after a test's handle is gone, and may
  // still remove its side files while the folder goes: TempDir ignores that.
  util::TempDir temp_{"tolv-telemetry-db"};
  std::filesystem::path dir_ = temp_ / "data";
  TelemetryDbConfig config_;
  std::optional<SessionNetworkFile> db_;
};

}  // namespace tolv::session_telemetry_db
