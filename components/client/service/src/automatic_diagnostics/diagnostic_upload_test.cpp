#include "automatic_diagnostics/diagnostic_upload.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "automatic_diagnostics/automatic_diagnostics.hpp"
#include "automatic_diagnostics/diagnostics_test_support.hpp"
#include "control_plane/api/api_request.hpp"
#include "control_plane/testing/fake_control_plane.hpp"
#include "control_plane/testing/refresh_responder.hpp"
#include "logging/capture.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "state/state_test_support.hpp"
#include "tls/http_client.hpp"
#include "tolv_api_v1.pb.h"
#include "util/deployment_env.hpp"
#include "util/service_version.hpp"

namespace tolv::automatic_diagnostics {
namespace {

using control_plane::testing::CapturedRequest;
using control_plane::testing::FakeControlPlane;
using control_plane::testing::RefreshResponder;
using control_plane::testing::ScriptedReply;
using state::test::token_with_subject;
using state::test::wait_until;
using test::bundle_temp_root;
using test::entries_of;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

constexpr std::string_view kGrantPath = "/v1/diagnostic-bundles";
constexpr std::string_view kStoragePath = "/bucket/post-game-s1.zip";
const std::string kStorageHost = "storage.test";
const std::string kBucketHost = "bucket.storage.test";
// Read once, at first use: set before any test runs, the desktop app's version differs
// from the service's, so the grant shows which one it carries.
const bool kDesktopVersionSet = ::setenv("CORVAN_DESKTOP_VERSION", "9.8.7-desktop", 1) == 0;

class DiagnosticUploadTest : public state::test::ClockedStateFixture {
 protected:
  DiagnosticUploadTest() {
    const std::uint64_t now_ms = state::unix_millis(*clock);
    session.set_traffic_session_id("s1");
    session.set_started_at_ms(now_ms - 130'000);
    session.set_ended_at_ms(now_ms - 10'000);
    logs.write("tolv-service_1.log", test::service_stamp(static_cast<std::int64_t>(now_ms) - 60'000) +
                                         " INFO tolv_service: in the game\n");
    state->api().set_api_session(grant_server.base_url(), token_with_subject("user-1"), false, 0);
    storage.script("PUT", std::string(kStoragePath), ScriptedReply{.body = "stored"});
  }
  ~DiagnosticUploadTest() override {
    stop_task();
    EXPECT_EQ(entries_of(bundle_temp_root()), std::vector<std::string>{}) << "every archive is removed";
  }

  std::string upload_url(std::string_view host = "bucket.storage.test", std::string_view scheme = "https") const {
    return fmt::format("{}://{}:{}{}", scheme, host, storage.port(), kStoragePath);
  }
  static std::string grant_body(std::string_view upload_id, std::string_view url, std::string_view headers = "[]") {
    return fmt::format(R"({{"uploadId":"{}","uploadUrl":"{}","requiredHeaders":{},)"
                       R"("expiresAt":"2030-01-01T00:00:00Z"}})",
                       upload_id, url, headers);
  }
  void grant(std::vector<ScriptedReply> replies) {
    grant_server.script("POST", std::string(kGrantPath), std::move(replies));
  }
  void grant_ok(std::string_view headers = "[]") {
    grant({ScriptedReply{.body = grant_body("up-1", upload_url(), headers)}});
  }

  // One upload from its delay to its last line.
  void run_upload(const state::TrafficSessionSnapshot& snapshot) {
    auto task = spawn(upload_diagnostic_bundle(std::make_shared<const state::TrafficSessionSnapshot>(snapshot),
                                               logs.path(), state, client, cancel.clone(), kStorageHost));
    wait_until([&] { return clock->sleepers() == 1 || task.is_finished(); }, "upload delay");
    clock->advance(kUploadDelay);
    state::test::take(task);
  }
  void run_upload() { run_upload(session); }

  // The task, handed `session` once it is waiting for sessions.
  void start_task() {
    task = spawn_automatic_diagnostics(runtime.executor(), state, logs.path(), cancel.clone(),
                                       AutomaticDiagnosticsOptions{.http = client_options(), .storage_host = kStorageHost});
  }
  void stop_task() {
    if (!task.valid()) return;
    cancel.cancel();
    state::test::take(task);
  }

  std::vector<std::string> lines() const { return test::diagnostics_lines(capture); }
  static std::string failed(std::string_view error) {
    return fmt::format(" WARN tolv_service::automatic_diagnostics: automatic diagnostic upload failed "
                       "traffic_session_id=s1 error={}\n",
                       test::shown(error));
  }
  static constexpr std::string_view kStarted =
      " INFO tolv_service::automatic_diagnostics: automatic diagnostic upload started traffic_session_id=s1\n";

  tls::HttpClientOptions client_options() const {
    return tls::HttpClientOptions{
        .extra_trust_anchors_pem = {certificate.certificate_pem},
        .resolve = {fmt::format("{}:{}:127.0.0.1", kBucketHost, storage.port())}};
  }

  logging::CaptureSink capture{logging::Level::kDebug};
  test::LogFolder logs;
  state::TrafficSessionSnapshot session;
  FakeControlPlane grant_server;
  control_plane::testing::TestCertificate certificate = control_plane::testing::make_test_certificate({kBucketHost});
  FakeControlPlane storage{certificate};
  std::shared_ptr<const tls::HttpClient> client = tls::new_http_client(client_options());
  rt::CancellationToken cancel;
  rt::JoinHandle<void> task;
};

TEST_F(DiagnosticUploadTest, GrantThenTheArchiveWithExactlyTheRequiredHeaders) {
  grant_ok(R"([{"name":"Content-Type","value":"application/zip"},{"name":"x-amz-meta-a","value":"1"},)"
           R"({"name":"x-amz-meta-a","value":"2"}])");
  run_upload();

  const auto grants = grant_server.requests_to("POST", kGrantPath);
  ASSERT_EQ(grants.size(), 1u);
  const auto puts = storage.requests_to("PUT", kStoragePath);
  ASSERT_EQ(puts.size(), 1u);
  const std::string& archive = puts[0].body;

  // The archive as sent, read by python3.
  util::TempDir scratch("tolv-diag-sent", test::temp_roots().outer);
  std::ofstream(scratch / "sent.zip", std::ios::binary) << archive;
  const test::ZipFacts zip = test::read_zip_with_python(scratch / "sent.zip");
  ASSERT_EQ(zip.entries.size(), 1u);
  EXPECT_EQ(zip.entries[0].name, "tolv-service_1.log");

  const std::string& body = grants[0].body;
  std::smatch id;
  const std::regex uuid_v4(R"re("requestId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")re");
  ASSERT_TRUE(std::regex_search(body, id, uuid_v4)) << body;
  EXPECT_EQ(body, fmt::format(R"({{"requestId":"{}","sizeBytes":"{}","sha256Hex":"{}","clientVersion":"{}",)"
                              R"("fileName":"post-game-s1.zip"}})",
                              id[1].str(), archive.size(), zip.sha256, util::kServiceVersion));
  ASSERT_TRUE(kDesktopVersionSet);
  EXPECT_EQ(util::desktop_version(), "9.8.7-desktop");
  EXPECT_EQ(grants[0].header("Authorization"), "Bearer " + token_with_subject("user-1"));
  EXPECT_EQ(grants[0].header("X-Corvan-Client-Instance-ID"), "0000000000000001");
  EXPECT_EQ(grants[0].header("X-Corvan-Client-Source"), "service");
  EXPECT_EQ(grants[0].header("Content-Type"), "application/json");

  std::vector<std::string> sent;
  for (const auto& [name, value] : puts[0].headers) sent.push_back(name + ": " + value);
  EXPECT_EQ(sent, (std::vector<std::string>{"Host: " + kBucketHost + ":" + std::to_string(storage.port()),
                                            "Accept: */*", "Content-Type: application/zip", "x-amz-meta-a: 1",
                                            "x-amz-meta-a: 2", "Content-Length: " + std::to_string(archive.size())}))
      << "the grant's headers and what the client itself adds, nothing of the control plane";
  EXPECT_EQ(puts[0].target, std::string(kStoragePath));

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         std::string(kStarted),
                         " INFO tolv_service::automatic_diagnostics: automatic diagnostic upload completed "
                         "traffic_session_id=s1 upload_id=up-1\n"}));
}

TEST_F(DiagnosticUploadTest, EachFailureIsOneLineAndLeavesNoArchive) {
  const std::string not_json_error =
      "decode diagnostic upload response: " +
      proto_json::decode_initiate_diagnostic_bundle_upload_response("not json").error().display();
  struct Case {
    std::string what;
    std::vector<ScriptedReply> grant;
    ScriptedReply put;
    std::string error;
    std::size_t puts;
  };
  const ScriptedReply put_ok{.body = "any"};
  auto with_headers = [&](std::string_view headers) {
    return std::vector<ScriptedReply>{{.body = grant_body("up-1", upload_url(), headers)}};
  };
  const std::vector<Case> cases = {
      {"grant 403", {{.status = 403}}, put_ok, "request diagnostic upload: API returned 403 Forbidden", 0},
      {"grant 500", {{.status = 500, .body = "<html>"}}, put_ok,
       "request diagnostic upload: API returned 500 Internal Server Error", 0},
      {"not JSON", {{.body = "not json"}}, put_ok, not_json_error, 0},
      {"blank uploadId", {{.body = grant_body(" \\t", upload_url())}}, put_ok, std::string(kGrantIncomplete), 0},
      {"blank uploadUrl", {{.body = grant_body("up-1", " ")}}, put_ok, std::string(kGrantIncomplete), 0},
      {"http", {{.body = grant_body("up-1", upload_url(kBucketHost, "http"))}}, put_ok,
       std::string(kInvalidUploadUrl), 0},
      {"another host", {{.body = grant_body("up-1", upload_url("bucket.other.test"))}}, put_ok,
       std::string(kInvalidUploadUrl), 0},
      {"no dot before the host", {{.body = grant_body("up-1", upload_url("xstorage.test"))}}, put_ok,
       std::string(kInvalidUploadUrl), 0},
      {"CR", with_headers(R"([{"name":"x-a","value":"a\rb"}])"), put_ok, std::string(kInvalidUploadHeader), 0},
      {"LF", with_headers(R"([{"name":"x-a","value":"a\nInjected: 1"}])"), put_ok, std::string(kInvalidUploadHeader),
       0},
      {"DEL", with_headers(R"([{"name":"x-a","value":"a\u007f"}])"), put_ok, std::string(kInvalidUploadHeader), 0},
      {"bad name", with_headers(R"([{"name":"Bad Name","value":"v"}])"), put_ok, std::string(kInvalidUploadHeader),
       0},
      {"storage 403", with_headers("[]"), ScriptedReply{.status = 403},
       "upload diagnostic bundle: object storage returned 403 Forbidden", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    grant_server.clear_requests();
    storage.clear_requests();
    capture.clear();
    grant(c.grant);
    storage.script("PUT", std::string(kStoragePath), c.put);
    run_upload();
    EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kStarted), failed(c.error)}));
    EXPECT_EQ(grant_server.requests().size(), 1u);
    EXPECT_EQ(storage.requests().size(), c.puts);
    EXPECT_EQ(entries_of(bundle_temp_root()), std::vector<std::string>{});
  }
}

TEST_F(DiagnosticUploadTest, PlainHttpBaseUrlOffThisMachineGetsNoCredential) {
  state->api().set_api_session("http://api.example.invalid", token_with_subject("user-1"), false, 0);
  run_upload();
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kStarted),
                                               failed("request diagnostic upload: insecure TOLV API base URL: plain "
                                                      "http is allowed only for loopback hosts")}));
}

TEST_F(DiagnosticUploadTest, WithoutAnApiSessionForThirtySeconds) {
  state->api().clear_api_session();
  auto task = spawn(upload_diagnostic_bundle(std::make_shared<const state::TrafficSessionSnapshot>(session),
                                             logs.path(), state, client, cancel.clone(), kStorageHost));
  wait_until([&] { return clock->sleepers() == 1; }, "upload delay");
  clock->advance(kUploadDelay);
  wait_until([&] { return clock->sleepers() == 1 && capture.contains("automatic diagnostic upload started"); },
             "session wait");
  clock->advance(29s);
  EXPECT_FALSE(task.is_finished());
  clock->advance(1s);
  state::test::take(task);
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kStarted), failed(kApiSessionUnavailable)}));
}

TEST_F(DiagnosticUploadTest, ReplayAfterUnauthorizedOnlyForTheSameUser) {
  RefreshResponder refresh(state, runtime.executor());
  const std::string base = grant_server.base_url();
  const std::string first = token_with_subject("user-1");
  const std::string renewed = token_with_subject("user-1", "renewed");
  auto install = [](std::string url, std::string token) {
    return [url, token](state::ClientCoreState& s) { s.api().set_api_session(url, token, false, 0); };
  };
  struct Case {
    std::string what;
    std::function<void(state::ClientCoreState&)> session;
    std::function<void(state::ClientCoreState&)> renewal;  // empty: none
    std::vector<ScriptedReply> grant;
    std::string error;  // empty: completed
    std::size_t posts;
  };
  const ScriptedReply unauthorized{.status = 401};
  const ScriptedReply granted{.body = grant_body("up-1", upload_url())};
  const std::vector<Case> cases = {
      {"Basic: no replay", [&](state::ClientCoreState& s) { s.api().set_basic_api_session(base, "Y3JlZA=="); }, {},
       {unauthorized, granted}, "request diagnostic upload: API returned 401 Unauthorized", 1},
      {"same user renewed", install(base, first), install(base, renewed), {unauthorized, granted}, "", 2},
      {"a second 401 stands", install(base, first), install(base, renewed), {unauthorized},
       "request diagnostic upload: API returned 401 Unauthorized", 2},
      {"another user", install(base, first), install(base, token_with_subject("user-2")), {unauthorized, granted},
       "request diagnostic upload: api authentication identity changed", 1},
      {"renewed without a subject", install(base, first), install(base, desktop_auth::token_with_claims("{}")),
       {unauthorized, granted}, "request diagnostic upload: api authentication identity changed", 1},
      {"rejected token without a subject", install(base, desktop_auth::token_with_claims(R"({"x":1})")), {},
       {unauthorized, granted},
       "request diagnostic upload: api authentication identity unavailable", 1},
      {"another deployment", install(base, first), install(base + "/other", renewed), {unauthorized, granted},
       "request diagnostic upload: api authentication configuration changed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    grant_server.clear_requests();
    capture.clear();
    c.session(*state);
    if (c.renewal) refresh.queue(c.renewal);
    grant(c.grant);
    run_upload();
    const auto posts = grant_server.requests_to("POST", kGrantPath);
    EXPECT_EQ(posts.size(), c.posts);
    const std::string last = c.error.empty() ? " INFO tolv_service::automatic_diagnostics: automatic diagnostic "
                                               "upload completed traffic_session_id=s1 upload_id=up-1\n"
                                             : failed(c.error);
    EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kStarted), last}));
    if (c.posts == 2) {
      EXPECT_EQ(posts[1].header("Authorization"), "Bearer " + renewed);
      EXPECT_EQ(posts[1].body, posts[0].body) << "the same request, replayed";
    }
  }
}

TEST_F(DiagnosticUploadTest, SessionsThatCannotNameAnArchive) {
  struct Case {
    std::string id;
    std::uint64_t ended_at_ms;
    std::string line;
  };
  const std::uint64_t ended = session.ended_at_ms();
  const std::string unavailable =
      " WARN tolv_service::automatic_diagnostics: automatic diagnostic session window unavailable\n";
  auto refused = [](std::string_view id, std::string_view error) {
    return fmt::format(" WARN tolv_service::automatic_diagnostics: automatic diagnostic upload failed "
                       "traffic_session_id={} error={}\n",
                       test::shown(id), test::shown(error));
  };
  const std::string long_id(187, 'a');
  const std::vector<Case> cases = {
      {" \t ", ended, unavailable},
      {"s1", 0, unavailable},
      {" a.b ", ended, refused("a.b", kInvalidFilenameCharacters)},
      {"a b", ended, refused("a b", kInvalidFilenameCharacters)},
      {"s\xC3\xA9", ended, refused("s\xC3\xA9", kInvalidFilenameCharacters)},
      {long_id, ended, refused(long_id, kFilenameTooLong)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    capture.clear();
    state::TrafficSessionSnapshot snapshot = session;
    snapshot.set_traffic_session_id(c.id);
    snapshot.set_ended_at_ms(c.ended_at_ms);
    run_upload(snapshot);
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(grant_server.requests().empty());
  const auto longest = diagnostic_archive_name(std::string(186, 'a'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 200u);
}

TEST_F(DiagnosticUploadTest, CancelledDuringTheDelayLeavesNoLineAndNoFile) {
  auto upload = spawn(upload_diagnostic_bundle(std::make_shared<const state::TrafficSessionSnapshot>(session),
                                               logs.path(), state, client, cancel.clone(), kStorageHost));
  wait_until([&] { return clock->sleepers() == 1; }, "upload delay");
  cancel.cancel();
  state::test::take(upload);
  EXPECT_EQ(lines(), std::vector<std::string>{});
  EXPECT_TRUE(grant_server.requests().empty());
}

TEST_F(DiagnosticUploadTest, ArchiveAlreadyGoneAtCleanupIsNoWarning) {
  grant_ok();
  storage.script("PUT", std::string(kStoragePath), ScriptedReply{.held = true});
  auto upload = spawn(upload_diagnostic_bundle(std::make_shared<const state::TrafficSessionSnapshot>(session),
                                               logs.path(), state, client, cancel.clone(), kStorageHost));
  wait_until([&] { return clock->sleepers() == 1; }, "upload delay");
  clock->advance(kUploadDelay);
  ASSERT_TRUE(storage.wait_for_requests(1));
  for (const std::string& folder : entries_of(bundle_temp_root())) {
    fs::remove(bundle_temp_root() / folder / "post-game-s1.zip");
  }
  storage.release_held();
  state::test::take(upload);
  EXPECT_FALSE(capture.contains("automatic diagnostic cleanup failed"));
  EXPECT_TRUE(capture.contains("automatic diagnostic upload completed"));
}

TEST_F(DiagnosticUploadTest, ShutdownDuringTheUploadEndsTheTaskWithoutWaitingAndRemovesTheArchive) {
  grant_ok();
  storage.script("PUT", std::string(kStoragePath), ScriptedReply{.held = true});
  start_task();
  state->sessions().finalize_traffic_session(session);
  wait_until([&] { return clock->sleepers() == 1; }, "upload delay");
  clock->advance(kUploadDelay);
  ASSERT_TRUE(storage.wait_for_requests(1));
  EXPECT_EQ(entries_of(bundle_temp_root()).size(), 1u);
  stop_task();  // the held upload is never answered
  EXPECT_EQ(entries_of(bundle_temp_root()), std::vector<std::string>{});
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(kStarted)});
}

TEST(DiagnosticUrls, GrantUrlKeepsTheBasePath) {
  struct Case {
    std::string base;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://api.example", "https://api.example/v1/diagnostic-bundles"},
      {"https://api.example/api", "https://api.example/api/v1/diagnostic-bundles"},
      {"https://api.example/api///", "https://api.example/api/v1/diagnostic-bundles"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1/diagnostic-bundles"},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnostic_bundles_url(c.base), c.url) << c.base;
  EXPECT_EQ(diagnostic_bundles_url("api.example"),
            std::unexpected(std::string("diagnostic upload URL: relative URL without a base")));
}

TEST(DiagnosticUrls, UploadUrlMustBeHttpsToTheStorageHostOrBelow) {
  for (const std::string_view url :
       {"https://storage.test/x", "https://bucket.storage.test:8443/p?X-Sig=abc", "HTTPS://Bucket.STORAGE.test/x",
        "https://a.b.storage.test"}) {
    EXPECT_TRUE(validate_diagnostic_upload_url(url, "storage.test")) << url;
  }
  for (const std::string_view url :
       {"http://bucket.storage.test/x", "https://xstorage.test/x", "https://storage.test.evil/x",
        "https://storage.test./x", "https://bucket%2estorage.test/x", "https://127.0.0.1/x", "https:///x",
        "https://evil.test\\@bucket.storage.test/", "https://user:secret@bucket.storage.test/x",
        "bucket.storage.test/x", ""}) {
    EXPECT_EQ(validate_diagnostic_upload_url(url, "storage.test"), std::unexpected(std::string(kInvalidUploadUrl)))
        << url;
  }
}

}  // namespace
}  // namespace tolv::automatic_diagnostics
