#pragma once
// The HTTP client of the service: libcurl's multi interface driven by Boost.Asio.
//
//   auto client = tls::new_http_client();
//   tls::HttpRequest request{.method = tls::HttpMethod::Get, .url = url};
//   request.headers.push_back({"Accept", "application/json"});
//   request.timeout = std::chrono::seconds(5);
//   auto answer = co_await client->send(std::move(request));
//
// One client is one connection pool. Its sockets and timer live on the io_context of
// the task that sends first; every completion resumes the awaiting task on its own
// executor. Bodies are held in memory both ways, an answer's up to the request's limit (its buffer
// never larger, and dropped when the answer is refused). What answer bodies under way hold,
// every client's together, is bounded (tls/body_budget.hpp): a body is charged the bytes it
// received until it ends, and its transfer pauses while they would not fit, so the bodies
// hold at most one limit's worth and 10 MiB, of which one origin (scheme, host and port)
// holds at most 4 MiB beside the largest. Redirects are never followed (a 3xx
// is an ordinary answer), only http and https are spoken, TLS checks the peer's
// certificate chain and host name against the system trust store, and header values
// are checked here, before libcurl sees them. Cancelling the awaiting operation (an
// awaitable-operator race, a task abort) removes its transfer at once.
//
// Host names are looked up on the service's own threads (rt/name_lookup.hpp), not on
// the thread libcurl would start for each: when libcurl finds no answer in its cache
// and no pooled connection to reuse. The lookup counts against the request's time-outs
// ("Resolving timed out after <n> milliseconds", and the <n> of a later time-out counts
// from the request's start too); a name without an address fails as
// libcurl says it ("Could not resolve host: <name>"). libcurl keeps its own lookup for
// a proxy taken from the environment (http_proxy, https_proxy, all_proxy) and for names
// that are not plain ASCII.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tls/body_budget.hpp"

namespace tolv::tls {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete };

struct HttpHeader {
  std::string name;
  std::string value;
  // Never shown in any text this module makes (a credential).
  bool sensitive = false;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::string body;                 // sent when not empty, and always for POST and PUT
  // The whole exchange, from the start of the connection to the last body byte.
  std::optional<std::chrono::milliseconds> timeout;
  // Limits for transfers too large for a whole-exchange limit: the connection set-up
  // (TLS included), and a time in which not one byte moves either way (whole seconds,
  // at least one).
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::seconds> stall_timeout{};
  // The largest answer body the caller will take. A declared or streamed body beyond it
  // ends the transfer: the response keeps its status and headers, and `body_error` says
  // the body was too large. Nothing beyond the limit is held.
  std::optional<std::size_t> max_body_bytes{};

  // Replaces every header of this name (ASCII case ignored) by one at the place of the
  // first, or appends it when there was none.
  void set_header(std::string_view name, std::string value, bool sensitive = false);
  [[nodiscard]] const HttpHeader* header(std::string_view name) const;
};

enum class HttpErrorKind : std::uint8_t {
  Timeout,          // the request's time-out ran out
  Transport,        // connection, TLS, send or receive failure
  RequestBuilding,  // the request could not be built (header value, URL, scheme)
  RedirectPolicy,   // a redirect that the policy refuses
  BodyTooLarge,     // the answer's body is larger than the request allows
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;

  [[nodiscard]] bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
  [[nodiscard]] bool is_body_too_large() const { return kind == HttpErrorKind::BodyTooLarge; }
  // Request building and redirect policy: sending the same request again cannot help.
  [[nodiscard]] bool is_permanent() const {
    return kind == HttpErrorKind::RequestBuilding || kind == HttpErrorKind::RedirectPolicy;
  }
  [[nodiscard]] const std::string& display() const { return message; }
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // The status line and headers arrived but the body did not (cut off, time-out).
  std::optional<HttpError> body_error;

  // The whole body, or why it could not be read.
  [[nodiscard]] std::expected<std::string, HttpError> take_body();
};

// The standard reason phrase of `status`, or empty for a number without one.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);
// "403 Forbidden"; "599 <unknown status code>" for a number without a reason phrase.
[[nodiscard]] std::string status_with_reason(std::uint16_t status);

struct HttpClientOptions {
  // How long an idle pooled connection may be reused; libcurl's default when unset.
  std::optional<std::chrono::seconds> pool_idle_timeout{};
  // PEM certificates trusted in addition to the system trust store.
  std::vector<std::string> extra_trust_anchors_pem{};
  // The time-out of a request that sets none of its own; none when unset.
  std::optional<std::chrono::milliseconds> request_timeout{};
  // Names answered without the resolver, each "host:port:address" (tests point a
  // certificate's host name at 127.0.0.1).
  std::vector<std::string> resolve{};
  // Looks a host name up for a transfer, blocking, on lookup threads of this client's
  // own: the numeric addresses in the order to try them, none for an unknown name.
  // getaddrinfo on the process's lookup threads when unset (tests stand in a slow or
  // failing resolver).
  using LookUp = std::function<std::vector<std::string>(const std::string& host, const std::string& port)>;
  LookUp look_up{};
};

class HttpClient {
 public:
  struct Engine;
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the whole answer. Any status is a response; an error
  // means no status arrived. Safe from any task at the same time.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  // Checks what libcurl would not: a header name that is no HTTP token, or a value with
  // a byte below 32 other than tab, or 127. The text names the header, never its value.
  [[nodiscard]] static std::optional<HttpError> check_headers(const HttpRequest& request);

  // Transfers neither answered nor abandoned yet, and TCP connections opened so far.
  [[nodiscard]] std::size_t transfers_in_flight() const;
  [[nodiscard]] std::uint64_t connections_opened() const;

  // What answer bodies under way hold, every client's together.
  [[nodiscard]] static BodyBudget::Held held_answer_bytes();

 private:
  std::shared_ptr<Engine> engine_;
};

// What an answer from `url` is charged to in the body budget: "scheme://host:port" in lower
// case, the scheme's default port written out; the URL itself when it cannot be read.
[[nodiscard]] std::string answer_origin(std::string_view url);

// Installs the TLS provider first (crypto_provider.hpp), then builds a client with the
// library's defaults. Throws std::runtime_error when libcurl cannot give a handle.
[[nodiscard]] std::shared_ptr<const HttpClient> new_http_client(HttpClientOptions options = {});

}  // namespace tolv::tls
