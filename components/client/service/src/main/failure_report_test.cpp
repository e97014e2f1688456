// Only the first client-core failure of a process is reported, whatever fails after it.

#include "main/failure_report.hpp"

#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "util/temp_dir.hpp"

namespace tolv::main {
namespace {

// Starts crash reporting against a fake server, with the environment given by a lookup, then
// reports a configure failure and a runtime failure through one reporter. The second report_once
// returns false, and closing the guard sends exactly one envelope, whose event is tagged with the
// configure stage.
TEST(FailureReport, AConfigureFailureThenARuntimeFailureSendOneEvent) {
  control_plane::testing::FakeControlPlane server;
  server.script("POST", "/api/42/envelope/", control_plane::testing::ScriptedReply{.status = 200});
  util::TempDir data("tolv-failure-report");
  const std::string dsn = "http://pub@127.0.0.1:" + std::to_string(server.port()) + "/42";
  auto guard = error_monitoring::init_error_monitoring(false, [&](std::string_view name) -> std::optional<std::string> {
    if (name == "CORVAN_SENTRY_ENVIRONMENT") return "prod";
    if (name == "CORVAN_SENTRY_RELEASE") return "1.0.0";
    if (name == "CORVAN_SENTRY_DSN") return dsn;
    if (name == "CORVAN_SERVICE_DATA_DIR") return data.path().string();
    return std::nullopt;
  });
  ASSERT_TRUE(guard);
  // A default reporter sends through report_client_core_failure, so the report reaches the fake
  // server through the guard started above.
  FailureReporter failures;
  EXPECT_TRUE(failures.report_once(FailureStage::kConfigure, "core configure failed: bad"));
  EXPECT_FALSE(failures.report_once(FailureStage::kRuntimeStart, "runtime start failed"));
  // Dropping the guard closes crash reporting and sends the pending event before the requests are
  // read.
  guard.reset();
  const auto sent = server.requests_to("POST", "/api/42/envelope/");
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0].body;
  // Skips the body's first two lines and parses the rest as the event's JSON.
  const auto event = boost::json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1));
  EXPECT_EQ(event.at("tags").at("stage"), "configure");
}

}  // namespace
}  // namespace tolv::main
