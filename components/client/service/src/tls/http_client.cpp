#include "tls/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/blocking.hpp"
#include "rt/name_lookup.hpp"
#include "rt/oneshot.hpp"
#include "tls/body_budget.hpp"
#include "tls/crypto_provider.hpp"
#include "util/ascii.hpp"

namespace tolv::tls {

namespace asio = boost::asio;
using Result = std::expected<HttpResponse, HttpError>;

namespace {

// A body larger than this is refused rather than held in memory.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// A body that grows past this gets its whole limit reserved at once: the pages are touched
// only as bytes arrive, and no copy of a large body is made while it grows.
constexpr std::size_t kWholeLimitFrom = std::size_t{1} << 20;

// What the bodies beside the largest share, the process over (one origin at most half of
// it), and what small ones may take beyond it. Refused answers at once may cost one cap and
// 16 MB: with the largest at the cap the bodies hold 74 MiB at most, and the rest (about 2 MiB
// measured, with two servers refusing at once) is libcurl's and the allocator's own.
constexpr BodyBudget::Limits kBodyLimits{
    .shared = std::size_t{8} << 20, .reserve = std::size_t{2} << 20, .small = std::size_t{1} << 20};

BodyBudget& body_budget() {
  static BodyBudget* budget = new BodyBudget(kBodyLimits);  // never destroyed: transfers may end at exit
  return *budget;
}

std::size_t body_limit(const HttpRequest& request) {
  return request.max_body_bytes ? std::min(*request.max_body_bytes, kMaxBodyBytes) : kMaxBodyBytes;
}

// The Content-Length of an answer, when it carries one that is a plain number.
std::optional<std::uint64_t> declared_length(const HttpResponse& response) {
  for (const HttpHeader& h : response.headers) {
    if (!util::equals_ascii_ignore_case(h.name, "content-length")) continue;
    std::uint64_t value = 0;
    const char* end = h.value.data() + h.value.size();
    while (end != h.value.data() && (end[-1] == ' ' || end[-1] == '\t')) --end;
    const auto [ptr, ec] = std::from_chars(h.value.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Idle connections the pool keeps; the oldest is closed beyond this.
constexpr long kMaxPooledConnections = 64;

// libcurl's connection set-up limit when a request sets none; a name lookup counts
// against it as it does against the whole exchange's.
constexpr std::chrono::milliseconds kCurlConnectTimeout{300'000};

// Whether libcurl takes a proxy from the environment for `scheme`, read as libcurl reads
// it: then the name it looks up is the proxy's, which is left to libcurl.
bool proxy_from_environment(const std::string& scheme) {
  const std::string variable = scheme + "_proxy";
  const char* value = std::getenv(variable.c_str());
  // Never HTTP_PROXY, which a CGI program's environment may take from a request header.
  if (value == nullptr && scheme != "http") {
    std::string upper = variable;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    value = std::getenv(upper.c_str());
  }
  if (value == nullptr) value = std::getenv("all_proxy");
  if (value == nullptr) value = std::getenv("ALL_PROXY");
  return value != nullptr && *value != '\0';
}

struct LookupName {
  std::string host;
  std::string port;
};

// The name libcurl would look up for `url` on a thread of its own, read by libcurl's own
// URL parser. None for an address or "localhost" (libcurl answers those without a
// thread), for a name that is not plain ASCII (libcurl converts it first), and when a
// proxy's name is looked up instead.
std::optional<LookupName> name_to_look_up(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::nullopt;
  const unsigned int flags = CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https") || host->empty()) return std::nullopt;
  const bool plain = std::all_of(host->begin(), host->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || c == '-' || c == '.' || c == '_';
  });
  if (!plain) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, host->c_str(), &v4) == 1) return std::nullopt;
  const std::string lower = util::ascii_lower(*host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return std::nullopt;
  if (proxy_from_environment(*scheme)) return std::nullopt;
  return LookupName{std::move(*host), std::move(*port)};
}

}  // namespace

std::string answer_origin(std::string_view url) {
  std::string text(url);
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  const unsigned int flags = CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return text;
  auto part = [&](CURLUPart which, unsigned int get_flags) -> std::optional<std::string> {
    char* got = nullptr;
    if (curl_url_get(parsed.get(), which, &got, get_flags) != CURLUE_OK || got == nullptr) return std::nullopt;
    std::string out = util::ascii_lower(got);
    curl_free(got);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return text;
  return *scheme + "://" + *host + ":" + *port;
}

namespace {

// IPv4 alone where no IPv6 socket can be made, as libcurl asks its resolver.
int lookup_family() {
  static const int family = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return AF_INET;
    ::close(fd);
    return AF_UNSPEC;
  }();
  return family;
}

// A client's own resolver (HttpClientOptions::look_up) as the lookup threads run one.
rt::NameLookupPool::Resolver resolver_of(HttpClientOptions::LookUp look_up) {
  return [look_up = std::move(look_up)](const rt::NameQuery& query) -> rt::NameAnswer {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const std::string& text : look_up(query.host, query.port)) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(text, ec);
      if (!ec) endpoints.emplace_back(address, 0);
    }
    if (endpoints.empty()) return std::unexpected(boost::system::error_code(asio::error::host_not_found));
    return endpoints;
  };
}

// The addresses as CURLOPT_RESOLVE takes them, in their order; none when one of them
// cannot be written there (an IPv6 address with a zone).
std::optional<std::string> resolve_list(const std::vector<std::string>& addresses) {
  std::string list;
  for (const std::string& address : addresses) {
    in_addr v4{};
    in6_addr v6{};
    if (!list.empty()) list += ',';
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
      list += address;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
      list += '[' + address + ']';
    } else {
      return std::nullopt;
    }
  }
  return list;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_invalid_value_byte(unsigned char c) { return (c < 32 && c != '\t') || c == 127; }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef __GLIBC__
    // glibc's own limits, held where they are: freeing a buffer it mapped for a body of a
    // few MiB would otherwise raise both, and a thread's heap then keeps up to twice that
    // much freed memory for good after every large answer.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

HttpErrorKind error_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return HttpErrorKind::RequestBuilding;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::RedirectPolicy;
    default:
      return HttpErrorKind::Transport;
  }
}

std::vector<X509*> parse_anchors(const std::vector<std::string>& pems) {
  std::vector<X509*> anchors;
  for (const std::string& pem : pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) continue;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) anchors.push_back(cert);
    ERR_clear_error();
    BIO_free(bio);
  }
  return anchors;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests and responses

void HttpRequest::set_header(std::string_view name, std::string value, bool sensitive) {
  auto same = [&](const HttpHeader& h) { return util::equals_ascii_ignore_case(h.name, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.push_back(HttpHeader{std::string(name), std::move(value), sensitive});
    return;
  }
  first->value = std::move(value);
  first->sensitive = sensitive;
  headers.erase(std::remove_if(std::next(first), headers.end(), same), headers.end());
}

const HttpHeader* HttpRequest::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (util::equals_ascii_ignore_case(h.name, name)) return &h;
  }
  return nullptr;
}

std::expected<std::string, HttpError> HttpResponse::take_body() {
  if (body_error) return std::unexpected(*body_error);
  return std::move(body);
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_with_reason(std::uint16_t status) {
  const std::string_view reason = reason_phrase(status);
  return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

std::optional<HttpError> HttpClient::check_headers(const HttpRequest& request) {
  for (const HttpHeader& h : request.headers) {
    const bool name_ok = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
      return is_token_char(static_cast<unsigned char>(c));
    });
    if (!name_ok) return HttpError{HttpErrorKind::RequestBuilding, "builder error: invalid HTTP header name"};
    if (std::any_of(h.value.begin(), h.value.end(),
                    [](char c) { return is_invalid_value_byte(static_cast<unsigned char>(c)); })) {
      return HttpError{HttpErrorKind::RequestBuilding, "builder error: invalid value of HTTP header " + h.name};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The engine: one curl multi handle whose sockets and timer live on a strand.

namespace {

struct SocketState {
  explicit SocketState(const asio::any_io_executor& ex) : socket(ex) {}
  asio::ip::tcp::socket socket;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  HttpResponse response;
  std::uint16_t current_status = 0;
  bool headers_complete = false;
  bool body_too_large = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::optional<rt::oneshot::Sender<Result>> reply;
  std::chrono::steady_clock::time_point started{};

  // The name that the service looks up when libcurl would (empty: libcurl's own lookup).
  std::string lookup_host;
  std::string lookup_port;
  bool lookup_refused = false;  // libcurl asked to look the name up and was told no
  bool lookup_waiting = false;  // off the multi handle until the lookup answers
  std::string lookup_failure;   // libcurl's words for a name it cannot resolve
  curl_slist* looked_up = nullptr;
  std::unique_ptr<asio::steady_timer> lookup_deadline;

  std::string origin;  // what the body is charged to (answer_origin)
  // Bytes charged to the body and not received yet; while it waits for the budget, the
  // bytes asked for, which its wake-up brings.
  std::size_t body_credit = 0;
  bool waiting_for_bytes = false;
  std::size_t bytes_asked = 0;
  std::function<void()> wake_for_bytes;

  ~Transfer() {
    body_budget().leave(this);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (looked_up != nullptr) curl_slist_free_all(looked_up);
  }
};

}  // namespace

struct HttpClient::Engine : std::enable_shared_from_this<HttpClient::Engine> {
  explicit Engine(HttpClientOptions o) : options(std::move(o)), anchors(parse_anchors(options.extra_trust_anchors_pem)) {
    global_init();
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("no curl multi handle");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // libcurl sizes the cache by the transfers added at the moment, so a lull between
    // two requests would close connections that the next burst then opens again.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
    for (const std::string& entry : options.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  }

  ~Engine() {
    for (auto& [id, transfer] : transfers) curl_multi_remove_handle(multi, transfer->easy);
    transfers.clear();
    // Closes the pooled connections through on_close_socket, so the sockets go after.
    curl_multi_cleanup(multi);
    for (auto& [fd, socket] : sockets) {
      socket->closed = true;
      boost::system::error_code ignored;
      socket->socket.close(ignored);
    }
    sockets.clear();
    for (X509* cert : anchors) X509_free(cert);
    if (resolve != nullptr) curl_slist_free_all(resolve);
  }

  // Binds the engine to the io_context of the first sender.
  void bind(const asio::any_io_executor& ex) {
    std::lock_guard lock(bind_mutex);
    if (bound) return;
    // A strand of its own over the plain executor, not over the caller's task strand.
    asio::any_io_executor inner = ex;
    while (const auto* s = inner.target<asio::strand<asio::any_io_executor>>()) inner = s->get_inner_executor();
    if (const auto* s = inner.target<asio::strand<asio::io_context::executor_type>>()) {
      inner = s->get_inner_executor();
    }
    strand = asio::make_strand(inner);
    timer = std::make_unique<asio::steady_timer>(strand);
    bound = true;
  }

  void submit(std::uint64_t id, HttpRequest request, rt::oneshot::Sender<Result> reply) {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = id;
    transfer->request = std::move(request);
    transfer->reply.emplace(std::move(reply));
    asio::post(strand, [self = shared_from_this(), transfer = std::move(transfer)]() mutable {
      self->start(std::move(transfer));
    });
  }

  // The awaiting side went away: the transfer leaves the multi handle at once.
  void abandon(std::uint64_t id) {
    asio::post(strand, [weak = weak_from_this(), id] {
      auto self = weak.lock();
      if (!self) return;
      auto it = self->transfers.find(id);
      if (it == self->transfers.end()) return;
      curl_multi_remove_handle(self->multi, it->second->easy);
      self->transfers.erase(it);
      self->in_flight.store(self->transfers.size(), std::memory_order_relaxed);
    });
  }

  void start(std::unique_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    if (e == nullptr) {
      (void)t->reply->send(std::unexpected(HttpError{HttpErrorKind::RequestBuilding, "builder error: no curl handle"}));
      return;
    }
    t->easy = e;
    t->started = std::chrono::steady_clock::now();
    t->origin = answer_origin(t->request.url);
    t->wake_for_bytes = [weak = weak_from_this(), strand = strand, id = t->id] {
      asio::post(strand, [weak, id] {
        if (auto self = weak.lock()) self->resume_body(id);
      });
    };
    const HttpRequest& r = t->request;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
    // HTTP/1.1 only: credentials never pass through HTTP/2 header compression.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (const auto timeout = whole_limit(r)) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout->count())));
    }
    if (r.connect_timeout) {
      const auto ms = std::max<std::int64_t>(1, r.connect_timeout->count());
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
    }
    if (r.stall_timeout) {
      // Below one byte a second for that long; libcurl averages over a few seconds.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, r.stall_timeout->count())));
    }
    if (resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    if (auto name = name_to_look_up(r.url)) {
      t->lookup_host = std::move(name->host);
      t->lookup_port = std::move(name->port);
      curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &Engine::on_resolver_start);
      curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, t.get());
    }
    if (options.pool_idle_timeout) {
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.pool_idle_timeout->count()));
    }
    if (!anchors.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_context);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }

    const bool with_body = r.method == HttpMethod::Post || r.method == HttpMethod::Put || !r.body.empty();
    switch (r.method) {
      case HttpMethod::Get:
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Post:
        break;
      case HttpMethod::Put:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
      case HttpMethod::Delete:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    if (with_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    for (const HttpHeader& h : r.headers) {
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    if (with_body) {
      // No "Expect: 100-continue" round trip, and no form content type by default.
      t->headers = curl_slist_append(t->headers, "Expect:");
      if (r.header("Content-Type") == nullptr) t->headers = curl_slist_append(t->headers, "Content-Type:");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    Transfer* raw = t.get();
    transfers.emplace(t->id, std::move(t));
    in_flight.store(transfers.size(), std::memory_order_relaxed);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      finish(raw, CURLE_FAILED_INIT);
    }
  }

  std::optional<std::chrono::milliseconds> whole_limit(const HttpRequest& r) const {
    return r.timeout ? r.timeout : options.request_timeout;
  }

  static std::chrono::milliseconds connect_limit(const HttpRequest& r) {
    return r.connect_timeout.value_or(kCurlConnectTimeout);
  }

  // Ends `t` with `result`, libcurl's or not.
  void answer(Transfer* t, Result result) {
    auto it = transfers.find(t->id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> owned = std::move(it->second);
    transfers.erase(it);
    in_flight.store(transfers.size(), std::memory_order_relaxed);
    curl_multi_remove_handle(multi, owned->easy);
    (void)owned->reply->send(std::move(result));
  }

  void finish(Transfer* t, CURLcode code) {
    if (t->lookup_refused) {
      t->lookup_refused = false;
      curl_multi_remove_handle(multi, t->easy);
      if (code == CURLE_COULDNT_RESOLVE_HOST) {
        look_up(t);
      } else {
        // Not our name that libcurl wanted (a proxy's): its own lookup, as before.
        t->lookup_host.clear();
        restart(t);
      }
      return;
    }
    if (transfers.find(t->id) == transfers.end()) return;

    Result result;
    if (code == CURLE_OK) {
      t->response.status = t->current_status;
      result = std::move(t->response);
    } else {
      HttpError error{error_kind(code), t->error_buffer[0] != '\0' ? std::string(t->error_buffer)
                                                                  : std::string(curl_easy_strerror(code))};
      if (code == CURLE_OPERATION_TIMEDOUT && t->looked_up != nullptr) {
        error.message = counted_from_start(*t, std::move(error.message));
      }
      if (t->body_too_large) {
        error = t->request.max_body_bytes
                    ? HttpError{HttpErrorKind::BodyTooLarge,
                                "response body exceeds " + std::to_string(body_limit(t->request)) + " bytes"}
                    : HttpError{HttpErrorKind::Transport, "response body larger than 64 MiB"};
      }
      if (t->headers_complete) {
        t->response.status = t->current_status;
        std::string().swap(t->response.body);  // its buffer too
        t->response.body_error = std::move(error);
        result = std::move(t->response);
      } else {
        result = std::unexpected(std::move(error));
      }
    }
    answer(t, std::move(result));
  }

  // The bytes its body waited for are charged to it: the transfer goes on (a transfer
  // gone meanwhile gave them back as it went).
  void resume_body(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end() || !it->second->waiting_for_bytes) return;
    Transfer* t = it->second.get();
    t->waiting_for_bytes = false;
    t->body_credit += std::exchange(t->bytes_asked, 0);
    // The bytes kept while it paused are taken first, and may end it.
    if (const CURLcode code = curl_easy_pause(t->easy, CURLPAUSE_CONT); code != CURLE_OK) {
      finish(t, code);
      return;
    }
    drain_done();
  }

  // ---- names looked up on the service's threads ----
  //
  // libcurl asks for a lookup only when its cache holds no answer and no pooled
  // connection serves the transfer. The transfer is then refused the lookup, which ends
  // it before anything was sent; it waits off the multi handle for the service's lookup
  // and starts again with the answer as a CURLOPT_RESOLVE entry, which libcurl caches
  // for as long as one of its own answers.

  void look_up(Transfer* t) {
    t->lookup_failure = t->error_buffer;
    t->lookup_waiting = true;
    std::chrono::milliseconds limit = connect_limit(t->request);
    if (const auto whole = whole_limit(t->request)) limit = std::min(limit, *whole);
    t->lookup_deadline = std::make_unique<asio::steady_timer>(strand, t->started + limit);
    t->lookup_deadline->async_wait([weak = weak_from_this(), id = t->id](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->lookup_timed_out(id);
    });
    std::string key = util::ascii_lower(t->lookup_host) + ":" + t->lookup_port;
    std::vector<std::uint64_t>& waiting = lookups[key];
    waiting.push_back(t->id);
    if (waiting.size() > 1) return;  // one lookup of a name at a time serves every transfer
    rt::NameQuery query{.host = t->lookup_host, .port = t->lookup_port, .family = lookup_family()};
    asio::co_spawn(strand, run_lookup(weak_from_this(), std::move(key), lookups_pool, lookup_caller, std::move(query)),
                   asio::detached);
  }

  // Holds copies only: an abandoned lookup ends after its transfers, or the engine.
  static asio::awaitable<void> run_lookup(std::weak_ptr<Engine> weak, std::string key,
                                          std::shared_ptr<rt::NameLookupPool> pool, rt::NameLookupPool::Caller caller,
                                          rt::NameQuery query) {
    auto lookup = pool->look_up(caller, std::move(query));
    auto found = co_await std::move(lookup);
    std::vector<std::string> addresses;
    if (found) {
      for (const auto& endpoint : *found) addresses.push_back(endpoint.address().to_string());
    }
    if (auto self = weak.lock()) self->lookup_done(key, addresses);
  }

  void lookup_timed_out(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end() || !it->second->lookup_waiting) return;
    Transfer* t = it->second.get();
    t->lookup_waiting = false;
    answer(t, std::unexpected(HttpError{HttpErrorKind::Timeout,
                                        "Resolving timed out after " + std::to_string(spent(*t).count()) + " milliseconds"}));
  }

  void lookup_done(const std::string& key, const std::vector<std::string>& addresses) {
    auto waiting = lookups.extract(key);
    if (waiting.empty()) return;
    const std::optional<std::string> listed = addresses.empty() ? std::nullopt : resolve_list(addresses);
    for (const std::uint64_t id : waiting.mapped()) {
      auto it = transfers.find(id);
      if (it == transfers.end() || !it->second->lookup_waiting) continue;
      Transfer* t = it->second.get();
      t->lookup_waiting = false;
      t->lookup_deadline.reset();
      if (addresses.empty()) {
        std::string text = t->lookup_failure.empty() ? "Could not resolve host: " + t->lookup_host : t->lookup_failure;
        answer(t, std::unexpected(HttpError{HttpErrorKind::Transport, std::move(text)}));
        continue;
      }
      // Not a permanent entry ("+"): it ages out of libcurl's cache like its own answers.
      if (listed) {
        const std::string entry = "+" + t->lookup_host + ":" + t->lookup_port + ":" + *listed;
        t->looked_up = curl_slist_append(nullptr, entry.c_str());
      }
      if (t->looked_up != nullptr) {
        curl_easy_setopt(t->easy, CURLOPT_RESOLVE, t->looked_up);
      } else {
        t->lookup_host.clear();  // addresses libcurl cannot take: its own lookup
      }
      restart(t);
    }
  }

  static std::chrono::milliseconds spent(const Transfer& t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.started);
  }

  // libcurl's "... timed out after <n> milliseconds ..." counts from the restart; the
  // request's time runs from its start, the lookup included.
  static std::string counted_from_start(const Transfer& t, std::string text) {
    constexpr std::string_view kAfter = "timed out after ";
    const std::size_t at = text.find(kAfter);
    if (at == std::string::npos) return text;
    const std::size_t from = at + kAfter.size();
    const std::size_t to = std::min(text.find_first_not_of("0123456789", from), text.size());
    if (to > from) text.replace(from, to - from, std::to_string(spent(t).count()));
    return text;
  }

  // Adds `t` again; libcurl's clocks start anew, so what the lookup took is taken off.
  void restart(Transfer* t) {
    t->error_buffer[0] = '\0';
    const auto spent = Engine::spent(*t);
    auto left = [&](std::chrono::milliseconds limit) {
      return static_cast<long>(std::max<std::int64_t>(1, (limit - spent).count()));
    };
    if (const auto whole = whole_limit(t->request)) curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, left(*whole));
    curl_easy_setopt(t->easy, CURLOPT_CONNECTTIMEOUT_MS, left(connect_limit(t->request)));
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) finish(t, CURLE_FAILED_INIT);
  }

  void drain_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t != nullptr) finish(t, msg->data.result);
    }
  }

  void socket_action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    drain_done();
  }

  void arm(const std::shared_ptr<SocketState>& s) {
    if (s->closed) return;
    arm_wait(s, CURL_POLL_IN, asio::socket_base::wait_read, &SocketState::reading, CURL_CSELECT_IN);
    arm_wait(s, CURL_POLL_OUT, asio::socket_base::wait_write, &SocketState::writing, CURL_CSELECT_OUT);
  }

  // One readiness wait per direction at a time; libcurl hears of it while it still wants it.
  void arm_wait(const std::shared_ptr<SocketState>& s, int poll, asio::socket_base::wait_type wait,
                bool SocketState::*waiting, int select) {
    if ((s->wanted & poll) == 0 || s.get()->*waiting) return;
    s.get()->*waiting = true;
    s->socket.async_wait(wait, [weak = weak_from_this(), s, poll, waiting, select](const boost::system::error_code& ec) {
      s.get()->*waiting = false;
      auto self = weak.lock();
      if (ec || !self || s->closed) return;
      if ((s->wanted & poll) != 0) self->socket_action(s->fd, select);
      self->arm(s);
    });
  }

  // ---- libcurl callbacks (all on the strand, inside curl calls made there) ----

  static int on_resolver_start(void*, void*, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->lookup_host.empty() || t->looked_up != nullptr) return 0;  // libcurl's own lookup
    t->lookup_refused = true;
    return 1;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    auto it = self->sockets.find(fd);
    // Not one of ours (the resolver's wake-up pipe): libcurl polls it by its timer.
    if (it == self->sockets.end()) return 0;
    it->second->wanted = what == CURL_POLL_REMOVE ? 0 : what;
    self->arm(it->second);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (!self->timer) return 0;
    if (timeout_ms < 0) {
      self->timer->cancel();
      return 0;
    }
    self->timer->expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer->async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto engine = weak.lock()) engine->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Engine*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM ||
        (address->family != AF_INET && address->family != AF_INET6)) {
      return CURL_SOCKET_BAD;
    }
    auto s = std::make_shared<SocketState>(self->strand);
    boost::system::error_code ec;
    s->socket.open(address->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (ec) return CURL_SOCKET_BAD;
    s->fd = s->socket.native_handle();
    self->sockets[s->fd] = s;
    self->connections_opened.fetch_add(1, std::memory_order_relaxed);
    return s->fd;
  }

  static int on_close_socket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Engine*>(clientp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) return ::close(fd);
    it->second->closed = true;
    boost::system::error_code ignored;
    it->second->socket.close(ignored);
    self->sockets.erase(it);
    return 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t n = size * count;
    std::string& body = t->response.body;
    const std::size_t limit = body_limit(t->request);
    if (body.size() + n > limit) {
      t->body_too_large = true;
      return 0;
    }
    if (n > t->body_credit) {
      if (t->waiting_for_bytes) return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the bytes
      const std::size_t wanted = n - t->body_credit;
      if (!body_budget().take(t, t->origin, wanted, t->wake_for_bytes)) {
        t->waiting_for_bytes = true;
        t->bytes_asked = wanted;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->body_credit += wanted;
    }
    t->body_credit -= n;
    if (const std::size_t wanted = body.size() + n; wanted > body.capacity()) {
      // Not reserve(): it at least doubles the buffer, past the limit.
      std::string bigger;
      bigger.reserve(wanted > kWholeLimitFrom ? limit : std::min(limit, std::max(wanted, 2 * body.capacity())));
      bigger.append(body);
      body.swap(bigger);
    }
    body.append(data, n);
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line (after an informational answer) starts a new header set.
      t->response.headers.clear();
      t->headers_complete = false;
      const std::size_t space = line.find(' ');
      std::uint16_t status = 0;
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
        }
      }
      t->current_status = status;
    } else if (line.empty()) {
      if (t->current_status >= 200) {
        t->headers_complete = true;
        // A declared length beyond the limit is refused before any of the body arrives;
        // one within it is the buffer's size.
        if (const auto declared = declared_length(t->response)) {
          if (*declared > body_limit(t->request)) {
            t->body_too_large = true;
            return 0;
          }
          t->response.body.reserve(static_cast<std::size_t>(*declared));
        }
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      t->response.headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value), false});
    }
    return n;
  }

  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : self->anchors) {
      X509_STORE_add_cert(store, cert);
    }
    ERR_clear_error();
    return CURLE_OK;
  }

  HttpClientOptions options;
  std::vector<X509*> anchors;
  curl_slist* resolve = nullptr;
  std::mutex bind_mutex;
  bool bound = false;
  asio::any_io_executor strand;
  CURLM* multi = nullptr;
  std::unique_ptr<asio::steady_timer> timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  // Lookups under way, by lower-case "host:port": the transfers that wait for each.
  std::unordered_map<std::string, std::vector<std::uint64_t>> lookups;
  // The process's lookup threads, or a pool of this client's own for its own resolver;
  // this client's lookups count against one caller's share of them.
  std::shared_ptr<rt::NameLookupPool> lookups_pool =
      options.look_up ? std::make_shared<rt::NameLookupPool>(resolver_of(options.look_up))
                      : std::shared_ptr<rt::NameLookupPool>(std::shared_ptr<void>(), &rt::name_lookup_pool());
  rt::NameLookupPool::Caller lookup_caller = lookups_pool->new_caller();
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> connections_opened{0};
  std::atomic<std::size_t> in_flight{0};
};

// ---------------------------------------------------------------------------
// The client

HttpClient::HttpClient(HttpClientOptions options) : engine_(std::make_shared<Engine>(std::move(options))) {}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::transfers_in_flight() const { return engine_->in_flight.load(std::memory_order_relaxed); }

BodyBudget::Held HttpClient::held_answer_bytes() { return body_budget().held(); }

std::uint64_t HttpClient::connections_opened() const {
  return engine_->connections_opened.load(std::memory_order_relaxed);
}

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  if (auto bad = check_headers(request)) co_return std::unexpected(std::move(*bad));
  std::shared_ptr<Engine> engine = engine_;
  engine->bind(co_await asio::this_coro::executor);
  auto [tx, rx] = rt::oneshot::channel<Result>();
  const std::uint64_t id = engine->next_id.fetch_add(1, std::memory_order_relaxed);
  engine->submit(id, std::move(request), std::move(tx));

  // Leaving before the answer (cancellation, a dropped frame) removes the transfer.
  struct Abandon {
    std::shared_ptr<Engine> engine;
    std::uint64_t id;
    bool answered = false;
    ~Abandon() {
      if (!answered) engine->abandon(id);
    }
  } abandon{engine, id};

  auto received = co_await rx.recv();
  abandon.answered = true;
  if (!received) co_return std::unexpected(HttpError{HttpErrorKind::Transport, "http client closed"});
  co_return std::move(*received);
}

std::shared_ptr<const HttpClient> new_http_client(HttpClientOptions options) {
  ensure_crypto_provider();
  return std::make_shared<const HttpClient>(std::move(options));
}

}  // namespace tolv::tls
