#pragma once
// Tests only: a control-plane HTTP server on 127.0.0.1 with a free port, written on
// Boost.Beast, serving scripted answers per method and path and recording every request.
//
//   FakeControlPlane server;                        // or FakeControlPlane(FakeTls::SelfSigned)
//   server.script("GET", "/v1/client/bootstrap", {{.status = 503, .body = "<html>"}});
//   ... point the client at server.base_url() ...
//   ASSERT_TRUE(server.wait_for_requests(1));
//   auto seen = server.requests();
//
// It runs on threads of its own, so tests need no run-time for it. A path without a
// script answers 404 with an empty body. The TLS variant makes a self-signed
// certificate for 127.0.0.1 and localhost at start; a client trusts it only when given
// `certificate_pem()` as an extra trust anchor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolv::control_plane::testing {

struct ScriptedReply {
  std::uint16_t status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // added after Content-Length
  // Waited before the answer is written.
  std::chrono::milliseconds delay{0};
  // The head announces the whole body, then only this many body bytes go out and the
  // connection closes.
  std::optional<std::size_t> close_after_body_bytes{};
  // The body goes out in chunks of 1000 bytes with no declared length.
  bool chunked = false;
  // No answer at all: the request is held until the server stops.
  bool no_answer = false;
  // The answer waits for a release_held() call made for it (one call per held answer,
  // counted, so a release made before the request arrived is not lost).
  bool held = false;
};

struct CapturedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, from 1

  // The first header of this name (ASCII case ignored).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

enum class FakeTls : std::uint8_t { None, SelfSigned };

// A self-signed certificate for 127.0.0.1, localhost and `dns_names`, and its key (PEM).
struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};
[[nodiscard]] TestCertificate make_test_certificate(const std::vector<std::string>& dns_names = {});

class FakeControlPlane {
 public:
  explicit FakeControlPlane(FakeTls tls = FakeTls::None, std::size_t threads = 2);
  // TLS with the given certificate (a host name the client resolves to 127.0.0.1).
  explicit FakeControlPlane(const TestCertificate& certificate, std::size_t threads = 2);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::uint16_t port() const;
  // The TLS variant's certificate (PEM); empty without TLS.
  [[nodiscard]] const std::string& certificate_pem() const;

  // Answers for `method` and `path` (without query) in this order; the last one repeats.
  void script(std::string method, std::string path, std::vector<ScriptedReply> replies);
  void script(std::string method, std::string path, ScriptedReply reply);

  [[nodiscard]] std::vector<CapturedRequest> requests() const;
  [[nodiscard]] std::vector<CapturedRequest> requests_to(std::string_view method, std::string_view path) const;
  // Blocks until at least `count` requests arrived; false when `limit` passed first
  // (a safety net against a lost request, never a measurement).
  [[nodiscard]] bool wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  [[nodiscard]] std::size_t connections_accepted() const;
  void clear_requests();
  // Lets the next held answer go.
  void release_held();

  // Closes every connection and joins the threads; the destructor does it too.
  void stop();

 private:
  struct Impl;
  void start(std::size_t threads);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::control_plane::testing
