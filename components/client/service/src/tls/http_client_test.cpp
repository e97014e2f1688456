#include "tls/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "control_plane/testing/fake_control_plane.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

namespace tolv::tls {
namespace {

using control_plane::testing::FakeControlPlane;
using control_plane::testing::FakeTls;
using control_plane::testing::ScriptedReply;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { runtime_.start(); }
  ~HttpClientTest() override {
    client_.reset();
    runtime_.stop();
    runtime_.join();
  }

  std::expected<HttpResponse, HttpError> send(HttpRequest request, const std::shared_ptr<const HttpClient>& client) {
    return rt::block_on(runtime_.executor(), client->send(std::move(request)));
  }
  std::expected<HttpResponse, HttpError> send(HttpRequest request) { return send(std::move(request), client_); }

  HttpRequest get(std::string path, std::chrono::milliseconds timeout = 10s) {
    HttpRequest r;
    r.url = server_.base_url() + path;
    r.timeout = timeout;
    return r;
  }

  FakeControlPlane server_;
  rt::Runtime runtime_{2};
  std::shared_ptr<const HttpClient> client_ = new_http_client();
};

TEST_F(HttpClientTest, MethodsBodiesAndHeadersAsGiven) {
  server_.script("PUT", "/v1/thing", ScriptedReply{.status = 201, .body = "made"});
  HttpRequest put = get("/v1/thing?x=1");
  put.method = HttpMethod::Put;
  put.body = R"({"a":1})";
  put.headers = {{"Authorization", "Bearer t", true}, {"X-One", "1"}, {"Content-Type", "application/json"},
                 {"X-Tab", "a\tb"}};
  auto answer = send(put);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->take_body().value(), "made");

  HttpRequest del = get("/v1/thing");
  del.method = HttpMethod::Delete;
  ASSERT_TRUE(send(del));
  HttpRequest post = get("/v1/thing:finalize");
  post.method = HttpMethod::Post;
  post.body = "{}";
  ASSERT_TRUE(send(post));

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/thing?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  std::vector<std::string> ours;
  for (const auto& [name, value] : seen[0].headers) {
    if (name.starts_with("X-") || name == "Authorization" || name == "Content-Type") ours.push_back(name + "=" + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization=Bearer t", "X-One=1", "Content-Type=application/json",
                                            "X-Tab=a\tb"}));
  EXPECT_FALSE(seen[0].header("Expect"));
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].path, "/v1/thing:finalize");
  EXPECT_FALSE(seen[2].header("Content-Type")) << "no form content type of its own";
  EXPECT_EQ(server_.connections_accepted(), 1u) << "one pooled connection for all three";
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  server_.script("GET", "/moved", ScriptedReply{.status = 302, .headers = {{"Location", "/elsewhere"}}});
  server_.script("GET", "/busy", ScriptedReply{.status = 503, .body = "<html>busy</html>"});
  auto moved = send(get("/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  auto busy = send(get("/busy"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "<html>busy</html>");
  EXPECT_TRUE(server_.requests_to("GET", "/elsewhere").empty());
}

TEST_F(HttpClientTest, BodyCutOffAfterTheHeadKeepsTheStatus) {
  for (const std::uint16_t status : {200, 404}) {
    server_.script("GET", "/cut", ScriptedReply{.status = status, .body = std::string(1000, 'x'),
                                                .close_after_body_bytes = 10});
    auto answer = send(get("/cut"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, status);
    auto body = answer->take_body();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, HttpErrorKind::Transport) << body.error().message;
  }
}

TEST_F(HttpClientTest, BodyLimitRefusesDeclaredAndStreamedBodiesAlike) {
  struct Case {
    std::size_t body_bytes;
    bool chunked;
    bool fits;
    std::size_t limit = 4096;
  };
  // The megabyte rows: a buffer that doubled as it grew would pass the limit.
  const Case cases[] = {
      {4096, false, true},  {4097, false, false}, {4096, true, true},
      {4097, true, false},  {200000, true, false}, {2'000'000, true, true, 2'100'000},
      {2'000'000, false, true, 2'100'000}, {2'200'000, true, false, 2'100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.body_bytes << (c.chunked ? " streamed" : " declared"));
    server_.script("GET", "/big", ScriptedReply{.status = 200, .body = std::string(c.body_bytes, 'b'),
                                                .chunked = c.chunked});
    HttpRequest request = get("/big");
    request.max_body_bytes = c.limit;
    auto answer = send(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    auto body = answer->take_body();
    if (c.fits) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(body->size(), c.body_bytes);
      EXPECT_LE(body->capacity(), c.limit) << "the buffer never grows past the limit";
    } else {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().is_body_too_large()) << body.error().message;
      EXPECT_EQ(body.error().message, "response body exceeds " + std::to_string(c.limit) + " bytes");
      EXPECT_LE(answer->body.capacity(), std::string().capacity()) << "nothing of the refused body is held";
    }
  }
}

// One HTTP/1.1 answer to the first request on 127.0.0.1, as a hostile or slow peer sends
// it: a body of `body_bytes` of 'b', chunked or with its length declared, held after
// `hold_after` bytes until released, meanwhile a byte every `drip_every` when set. Counts
// the body bytes it got out.
class StreamingServer {
 public:
  struct Answer {
    std::size_t body_bytes = 0;
    bool chunked = true;
    std::optional<std::size_t> hold_after{};
    std::optional<std::chrono::milliseconds> drip_every{};
  };

  explicit StreamingServer(Answer answer) : answer_(answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("streaming server: no socket");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Whether the answer ended (all sent, or the client went away) within a bound against
  // a hang.
  bool ended() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 60s, [&] { return ended_; });
  }

 private:
  void serve() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    auto out = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    bool open = out(answer_.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer_.body_bytes) +
                                          "\r\n\r\n");
    const std::string piece(64 * 1024, 'b');
    std::size_t done = 0;
    auto send_piece = [&](std::size_t n) {
      const std::string_view bytes(piece.data(), n);
      open = answer_.chunked ? out(fmt_chunk_head(n)) && out(bytes) && out("\r\n") : out(bytes);
      if (!open) return;
      done += n;
      std::lock_guard lock(mu_);
      sent_ = done;
    };
    bool held = false;
    while (open && done < answer_.body_bytes) {
      std::size_t n = std::min(piece.size(), answer_.body_bytes - done);
      if (answer_.hold_after && done < *answer_.hold_after) n = std::min(n, *answer_.hold_after - done);
      if (answer_.hold_after && done == *answer_.hold_after && !held) {
        held = true;
        std::unique_lock lock(mu_);
        while (!released_) {
          if (!answer_.drip_every) {
            changed_.wait(lock, [&] { return released_; });
          } else if (!changed_.wait_for(lock, *answer_.drip_every, [&] { return released_; })) {
            lock.unlock();
            send_piece(1);
            if (!open) break;
            lock.lock();
          }
        }
        if (!open) break;
        continue;
      }
      send_piece(n);
    }
    if (open && answer_.chunked) out("0\r\n\r\n");
    ::close(connection);
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  static std::string fmt_chunk_head(std::size_t n) {
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", n);
    return head;
  }

  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  bool ended_ = false;
  std::size_t sent_ = 0;
  std::thread thread_;
};

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What answer bodies under way may hold together: the largest limit, what the bodies beside
// the largest share, and the small ones' reserve.
constexpr std::size_t kHeldAtMost = 64 * kMiB + 8 * kMiB + 2 * kMiB;

// Polls `done` for up to 10 s (a bound against a hang only).
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

bool nothing_held() {
  const auto held = HttpClient::held_answer_bytes();
  return held.bytes == 0 && held.bodies == 0 && held.waiting == 0;
}

TEST_F(HttpClientTest, RefusedBodiesAtOnceEndSoonAfterTheLimitWithinTheBudget) {
  struct Case {
    const char* name;
    bool chunked;
    std::optional<std::size_t> limit;
    std::string text;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {"declared, past the client's cap", false, std::nullopt, "response body larger than 64 MiB",
       HttpErrorKind::Transport},
      {"streamed, past the client's cap", true, std::nullopt, "response body larger than 64 MiB",
       HttpErrorKind::Transport},
      {"streamed, past the request's limit", true, 3 * kMiB, "response body exceeds 3145728 bytes",
       HttpErrorKind::BodyTooLarge},
  };
  // All three at once, each through a client of its own: while the largest grows to its
  // limit, the others wait within the share.
  std::vector<std::unique_ptr<StreamingServer>> servers;
  std::vector<std::shared_ptr<const HttpClient>> clients;
  std::vector<std::future<std::expected<HttpResponse, HttpError>>> answers;
  for (const Case& c : cases) {
    servers.push_back(std::make_unique<StreamingServer>(StreamingServer::Answer{.body_bytes = 400 * kMiB,
                                                                                .chunked = c.chunked}));
    HttpRequest request;
    request.url = servers.back()->url();
    request.timeout = 120s;  // only against a hang
    request.max_body_bytes = c.limit;
    clients.push_back(new_http_client());
    answers.push_back(boost::asio::co_spawn(runtime_.executor(), clients.back()->send(request),
                                            boost::asio::use_future));
  }
  std::atomic<bool> sampling{true};
  std::size_t most_held = 0;
  std::thread sampler([&] {
    while (sampling) {
      most_held = std::max(most_held, HttpClient::held_answer_bytes().bytes);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto answer = answers[i].get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(answer->body_error);
    EXPECT_EQ(answer->body_error->message, c.text);
    EXPECT_EQ(answer->body_error->kind, c.kind);
    EXPECT_EQ(answer->body.capacity(), std::string().capacity()) << "nothing of the refused body is held";
    // The transfer ended at the limit: what the server got out is what the client read
    // and the sockets' buffers hold, not the whole body.
    ASSERT_TRUE(servers[i]->ended());
    EXPECT_LE(servers[i]->sent(), c.limit.value_or(64 * kMiB) + 32 * kMiB);
  }
  sampling = false;
  sampler.join();
  EXPECT_LE(most_held, kHeldAtMost);
  EXPECT_TRUE(eventually(nothing_held)) << "every refused body gave back what it held";
}

// An answer that drips after its first 1.2 MiB, beside fast ones of 1.5, 2 and 20 MiB (the
// last more than the bodies beside the largest share) through its own client and another:
// the fast ones are read whole while it drips, it holds only what it got, and whichever way
// it ends, it gives that back.
TEST_F(HttpClientTest, DrippingBodyHoldsOnlyWhatItGotBesideFastOnes) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Answer = std::expected<HttpResponse, HttpError>;
  constexpr std::size_t kAtOnce = 1'200 * 1024;
  enum class End { Completes, Refused, TimesOut, Dropped };
  const struct {
    const char* name;
    End end;
    bool chunked;
  } cases[] = {{"the drip completes", End::Completes, false},
               {"the drip is refused at its limit", End::Refused, true},
               {"the drip times out", End::TimesOut, false},
               {"the drip's caller leaves", End::Dropped, true}};
  const std::size_t fast_sizes[] = {1'536 * 1024, 2 * kMiB, 20 * kMiB};
  for (std::size_t i = 0; i < std::size(fast_sizes); ++i) {
    server_.script("GET", "/fast/" + std::to_string(i), ScriptedReply{.body = std::string(fast_sizes[i], 'f')});
  }
  const auto other_client = new_http_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingServer drip_server(
        {.body_bytes = 5'000'000, .chunked = c.chunked, .hold_after = kAtOnce, .drip_every = 50ms});
    HttpRequest drip;
    drip.url = drip_server.url();
    drip.timeout = c.end == End::TimesOut ? 10s : 60s;
    if (c.end == End::Refused) drip.max_body_bytes = 2 * kMiB;
    auto [drop, dropped] = rt::oneshot::channel<bool>();
    auto dripping = boost::asio::co_spawn(
        runtime_.executor(),
        [](auto client, HttpRequest r, auto dropped) -> boost::asio::awaitable<std::optional<Answer>> {
          auto first = co_await (client->send(std::move(r)) || dropped.recv());
          if (first.index() == 1) co_return std::nullopt;
          co_return std::get<0>(std::move(first));
        }(client_, drip, std::move(dropped)),
        boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return HttpClient::held_answer_bytes().bytes >= kAtOnce; }));

    std::vector<std::future<Answer>> fast;
    for (const auto& client : {client_, other_client}) {
      for (std::size_t i = 0; i < std::size(fast_sizes); ++i) {
        fast.push_back(boost::asio::co_spawn(runtime_.executor(), client->send(get("/fast/" + std::to_string(i))),
                                             boost::asio::use_future));
      }
    }
    for (std::size_t i = 0; i < fast.size(); ++i) {
      // Only against starvation: a healthy run reads them in well under a second.
      ASSERT_EQ(fast[i].wait_for(30s), std::future_status::ready) << "a fast answer waits for the drip";
      auto got = fast[i].get();
      ASSERT_TRUE(got) << got.error().message;
      auto body = got->take_body();
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(body->size(), fast_sizes[i % std::size(fast_sizes)]);
    }
    EXPECT_EQ(dripping.wait_for(0s), std::future_status::timeout) << "the fast answers were read while it dripped";
    // The fast ones gave theirs back: the drip holds what it got, no more.
    ASSERT_TRUE(eventually([] { return HttpClient::held_answer_bytes().bodies == 1; }));
    const auto held = HttpClient::held_answer_bytes();
    EXPECT_GE(held.bytes, kAtOnce);
    EXPECT_LE(held.bytes, drip_server.sent());
    EXPECT_EQ(held.waiting, 0u);

    if (c.end == End::Completes || c.end == End::Refused) drip_server.release();
    if (c.end == End::Dropped) {
      ASSERT_TRUE(drop.send(true));
    }
    std::optional<Answer> ended = dripping.get();
    if (c.end == End::Dropped) {
      EXPECT_FALSE(ended);
    } else {
      ASSERT_TRUE(ended && *ended) << (ended ? (*ended).error().message : "dropped");
      auto body = (*ended)->take_body();
      switch (c.end) {
        case End::Completes:
          ASSERT_TRUE(body) << body.error().message;
          EXPECT_EQ(body->size(), 5'000'000u);
          EXPECT_TRUE(std::all_of(body->begin(), body->end(), [](char b) { return b == 'b'; }));
          break;
        case End::Refused:
          ASSERT_FALSE(body);
          EXPECT_TRUE(body.error().is_body_too_large()) << body.error().message;
          break;
        default:
          ASSERT_FALSE(body);
          EXPECT_TRUE(body.error().is_timeout()) << body.error().message;
          break;
      }
    }
    EXPECT_TRUE(eventually(nothing_held)) << "the drip gave back what it held";
  }
}

TEST_F(HttpClientTest, FailuresByKind) {
  server_.script("GET", "/silent", ScriptedReply{.no_answer = true});
  auto timed_out = send(get("/silent", 200ms));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is_timeout()) << timed_out.error().message;
  // A request without a time-out of its own takes the client's.
  HttpRequest untimed = get("/silent");
  untimed.timeout.reset();
  auto client_timed_out = send(std::move(untimed), new_http_client({.request_timeout = 200ms}));
  ASSERT_FALSE(client_timed_out);
  EXPECT_TRUE(client_timed_out.error().is_timeout()) << client_timed_out.error().message;

  HttpRequest refused;
  {
    FakeControlPlane gone;
    refused.url = gone.base_url() + "/x";
  }
  refused.timeout = 5s;
  auto no_server = send(refused);
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().kind, HttpErrorKind::Transport) << no_server.error().message;
  EXPECT_FALSE(no_server.error().is_permanent());

  for (const std::string_view url : {"ftp://127.0.0.1/x", "http://exa mple.com/"}) {
    HttpRequest bad;
    bad.url = std::string(url);
    auto answer = send(bad);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind, HttpErrorKind::RequestBuilding) << url << ": " << answer.error().message;
  }
}

TEST_F(HttpClientTest, StalledTransferEndsLongBeforeItsWholeRequestLimit) {
  server_.script("PUT", "/silent", ScriptedReply{.no_answer = true});
  HttpRequest r = get("/silent");
  r.method = HttpMethod::Put;
  r.body = "bundle";
  r.timeout = 60s;  // only against a hang
  r.connect_timeout = 30s;
  r.stall_timeout = 1s;
  auto stalled = send(r);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().is_timeout()) << stalled.error().message;
  EXPECT_NE(stalled.error().message.find("too slow"), std::string::npos) << stalled.error().message;
}

TEST_F(HttpClientTest, HeaderValuesWithControlBytesNeverReachTheWire) {
  for (const std::string& value : {std::string("Bearer a\nInjected: 1"), std::string("a\rb"), std::string("a\x7f"),
                                  std::string("\x01")}) {
    HttpRequest r = get("/x");
    r.headers = {{"Authorization", value, true}};
    auto answer = send(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpErrorKind::RequestBuilding);
    EXPECT_TRUE(answer.error().is_permanent());
    EXPECT_EQ(answer.error().message.find(value), std::string::npos) << "the value stays out of the text";
  }
  HttpRequest bad_name = get("/x");
  bad_name.headers = {{"Bad Name", "v"}};
  EXPECT_FALSE(send(bad_name));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, ConcurrentCallersReuseThePool) {
  // Transfers come and go; the pool must keep the connections of the callers that are
  // between two requests, so no caller ever needs a connection of its own again.
  server_.script("GET", "/v1/pooled", ScriptedReply{.body = std::string(20'000, 'p')});
  constexpr std::size_t kCallers = 8;
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto answer = send(get("/v1/pooled"));
        if (!answer || answer->body.size() != 20'000) ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(server_.connections_accepted(), kCallers);
  EXPECT_EQ(client_->connections_opened(), server_.connections_accepted());
}

TEST_F(HttpClientTest, AbandonedRequestLeavesAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  server_.script("GET", "/silent", ScriptedReply{.no_answer = true});
  const HttpRequest request = get("/silent", 60s);
  auto client = client_;
  const auto started = std::chrono::steady_clock::now();
  const std::size_t winner = rt::block_on(runtime_.executor(), [](auto client, HttpRequest r) -> boost::asio::awaitable<std::size_t> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    auto first = co_await (client->send(std::move(r)) || timer.async_wait(boost::asio::use_awaitable));
    co_return first.index();
  }(client, request));
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  for (int i = 0; i < 5000 && client_->transfers_in_flight() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(client_->transfers_in_flight(), 0u);
  server_.script("GET", "/after", ScriptedReply{.body = "fine"});
  auto after = send(get("/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "fine");
}

// A resolver standing in for getaddrinfo: it answers from a table, notes each question
// and whether it was asked on a thread with a signal stack, and can be held.
struct TestResolver {
  std::vector<std::string> look_up(const std::string& host, const std::string& port) {
    std::unique_lock lock(mu);
    asked.push_back(host + ":" + port);
    stack_t s{};
    if (::sigaltstack(nullptr, &s) != 0 || (s.ss_flags & SS_DISABLE) != 0) off_signal_stack = true;
    // The limit is a safety net only: a held lookup is released by the test.
    released.wait_for(lock, 20s, [&] { return !held; });
    const auto found = answers.find(host);
    return found == answers.end() ? std::vector<std::string>{} : found->second;
  }
  void hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void release() {
    std::lock_guard lock(mu);
    held = false;
    released.notify_all();
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(mu);
    return asked;
  }

  std::mutex mu;
  std::condition_variable released;
  bool held = false;
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> asked;
  bool off_signal_stack = false;
};

class HttpClientLookupTest : public HttpClientTest {
 protected:
  HttpClientLookupTest() {
    HttpClientOptions options;
    options.look_up = [r = resolver_](const std::string& host, const std::string& port) { return r->look_up(host, port); };
    client_ = new_http_client(std::move(options));
  }
  // Held lookups must not keep the process's lookup threads from the next test.
  ~HttpClientLookupTest() override { resolver_->release(); }

  HttpRequest named(std::string host, std::string path, std::chrono::milliseconds timeout = 10s) {
    HttpRequest r;
    r.url = "http://" + host + ":" + std::to_string(server_.port()) + path;
    r.timeout = timeout;
    return r;
  }
  std::string key(const std::string& host) const { return host + ":" + std::to_string(server_.port()); }

  std::shared_ptr<TestResolver> resolver_ = std::make_shared<TestResolver>();
};

TEST_F(HttpClientLookupTest, NamesAreLookedUpOnTheServicesThreadsOnceForThePool) {
  // IPv6 first, where nothing listens: the addresses go to libcurl in their order, each
  // written as it takes them.
  resolver_->answers["api.example.test"] = {"::1", "127.0.0.1"};
  server_.script("GET", "/v1/a", ScriptedReply{.body = "named"});
  for (const char* host : {"api.example.test", "api.example.test", "API.example.test"}) {
    auto answer = send(named(host, "/v1/a"));
    ASSERT_TRUE(answer) << host << ": " << answer.error().message;
    EXPECT_EQ(answer->body, "named");
  }
  EXPECT_EQ(resolver_->questions(), std::vector<std::string>{key("api.example.test")})
      << "a pooled connection and libcurl's cache need no lookup";
  EXPECT_FALSE(resolver_->off_signal_stack);
  EXPECT_EQ(server_.connections_accepted(), 1u);
  EXPECT_EQ(server_.requests().at(0).header("Host"), key("api.example.test"));

  // Addresses and "localhost" libcurl answers itself, without a thread.
  for (const std::string& url : {server_.base_url(), "http://localhost:" + std::to_string(server_.port())}) {
    HttpRequest r;
    r.url = url + "/v1/a";
    r.timeout = 10s;
    auto answer = send(r);
    ASSERT_TRUE(answer) << url << ": " << answer.error().message;
  }
  EXPECT_EQ(resolver_->questions().size(), 1u);
}

TEST_F(HttpClientLookupTest, LookupFailuresAndLimits) {
  server_.script("GET", "/v1/a", ScriptedReply{.body = "late"});
  auto unknown = send(named("nowhere.example.test", "/v1/a"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, HttpErrorKind::Transport);
  EXPECT_EQ(unknown.error().message, "Could not resolve host: nowhere.example.test");

  // A lookup that does not answer ends with the first limit that covers it.
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
  };
  const Case cases[] = {{"whole exchange", 300ms, std::nullopt}, {"connection set-up", 60s, 300ms}};
  resolver_->answers["slow.example.test"] = {"127.0.0.1"};
  resolver_->hold();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = named("slow.example.test", "/v1/a", c.timeout);
    r.connect_timeout = c.connect_timeout;
    const auto started = std::chrono::steady_clock::now();
    auto answer = send(r);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_timeout()) << answer.error().message;
    EXPECT_TRUE(answer.error().message.starts_with("Resolving timed out after ")) << answer.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the held lookup was waited for";
    EXPECT_EQ(client_->transfers_in_flight(), 0u);
  }

  // Abandoned while it waits for the lookup: it leaves at once.
  using namespace boost::asio::experimental::awaitable_operators;
  const std::size_t winner = rt::block_on(
      runtime_.executor(), [](auto client, HttpRequest r) -> boost::asio::awaitable<std::size_t> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
        auto first = co_await (client->send(std::move(r)) || timer.async_wait(boost::asio::use_awaitable));
        co_return first.index();
      }(client_, named("slow.example.test", "/v1/a", 60s)));
  EXPECT_EQ(winner, 1u);
  for (int i = 0; i < 5000 && client_->transfers_in_flight() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(client_->transfers_in_flight(), 0u);

  // The abandoned lookup ends later, for nobody; the name then works.
  resolver_->release();
  auto after = send(named("slow.example.test", "/v1/a"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "late");
}

TEST_F(HttpClientLookupTest, TimeSpentOnTheLookupCountsAgainstTheRequest) {
  server_.script("GET", "/silent", ScriptedReply{.no_answer = true});
  resolver_->answers["slow.example.test"] = {"127.0.0.1"};
  resolver_->hold();
  std::thread releaser([r = resolver_] {
    std::this_thread::sleep_for(2s);
    r->release();
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = send(named("slow.example.test", "/silent", 2500ms));
  const auto took = std::chrono::steady_clock::now() - started;
  releaser.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_timeout()) << answer.error().message;
  // 2.5 s in all; a fresh limit after the lookup would end at 4.5 s.
  EXPECT_LT(took, 4s);
  // And the text says so, not the half second after the lookup.
  const std::string& text = answer.error().message;
  const std::size_t after = text.find("timed out after ");
  ASSERT_NE(after, std::string::npos) << text;
  EXPECT_GE(std::stol(text.substr(after + 16)), 2500) << text;
}

TEST_F(HttpClientLookupTest, ConcurrentRequestsShareOneLookup) {
  resolver_->answers["api.example.test"] = {"127.0.0.1"};
  server_.script("GET", "/v1/a", ScriptedReply{.body = "shared"});
  resolver_->hold();
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto answer = send(named("api.example.test", "/v1/a"));
      if (answer && answer->body == "shared") ++answered;
    });
  }
  for (int i = 0; i < 5000 && client_->transfers_in_flight() != 3; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // for the transfers to ask (the test holds either way)
  resolver_->release();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(resolver_->questions(), std::vector<std::string>{key("api.example.test")});
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(HttpClientLookupTest, ProxyFromTheEnvironmentLooksUpNoTargetName) {
  const std::string absolute = "http://api.example.test:" + std::to_string(server_.port()) + "/v1/a";
  server_.script("GET", absolute, ScriptedReply{.body = "via proxy"});
  server_.script("GET", "/v1/a", ScriptedReply{.body = "direct"});
  resolver_->answers["api.example.test"] = {"127.0.0.1"};
  // HTTP_PROXY is never read, as libcurl never reads it: the name is then looked up.
  const struct {
    const char* variable;
    bool proxied;
  } cases[] = {{"http_proxy", true}, {"all_proxy", true}, {"ALL_PROXY", true}, {"HTTP_PROXY", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const ScopedEnv proxy(c.variable, server_.base_url());
    const std::size_t asked_before = resolver_->questions().size();
    auto answer = send(named("api.example.test", "/v1/a"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, c.proxied ? "via proxy" : "direct");
    EXPECT_EQ(resolver_->questions().size(), asked_before + (c.proxied ? 0u : 1u));
  }
}

TEST(HttpClientTls, TrustedByExtraAnchorOnly) {
  FakeControlPlane server(FakeTls::SelfSigned);
  server.script("GET", "/v1/ok", ScriptedReply{.body = "secure"});
  rt::Runtime runtime(1);
  runtime.start();
  {
    auto trusting = new_http_client(HttpClientOptions{.extra_trust_anchors_pem = {server.certificate_pem()}});
    auto untrusting = new_http_client();
    auto request = [&](std::string host) {
      HttpRequest r;
      r.url = "https://" + host + ":" + std::to_string(server.port()) + "/v1/ok";
      r.timeout = 10s;
      return r;
    };
    auto ok = rt::block_on(runtime.executor(), trusting->send(request("127.0.0.1")));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "secure");
    auto by_name = rt::block_on(runtime.executor(), trusting->send(request("localhost")));
    ASSERT_TRUE(by_name) << by_name.error().message;

    auto refused = rt::block_on(runtime.executor(), untrusting->send(request("127.0.0.1")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Transport);
    EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;
    EXPECT_EQ(server.requests().size(), 2u) << "nothing was sent over the untrusted connection";
  }
  runtime.stop();
  runtime.join();
}

TEST(HttpClientTls, NameOverrideReachesACertificateForThatName) {
  const auto certificate = control_plane::testing::make_test_certificate({"bucket.storage.test"});
  FakeControlPlane server(certificate);
  server.script("GET", "/v1/ok", ScriptedReply{.body = "named"});
  rt::Runtime runtime(1);
  runtime.start();
  {
    const std::string port = std::to_string(server.port());
    // Given up front, or looked up for the transfer: the certificate is checked against
    // the name either way.
    auto overridden = new_http_client(HttpClientOptions{.extra_trust_anchors_pem = {certificate.certificate_pem},
                                                        .resolve = {"bucket.storage.test:" + port + ":127.0.0.1"}});
    auto looked_up = new_http_client(HttpClientOptions{
        .extra_trust_anchors_pem = {certificate.certificate_pem},
        .look_up = [](const std::string&, const std::string&) { return std::vector<std::string>{"127.0.0.1"}; }});
    for (const auto& client : {overridden, looked_up}) {
      HttpRequest r;
      r.url = "https://bucket.storage.test:" + port + "/v1/ok";
      r.timeout = 10s;
      auto ok = rt::block_on(runtime.executor(), client->send(r));
      ASSERT_TRUE(ok) << ok.error().message;
      EXPECT_EQ(ok->body, "named");
    }
    EXPECT_EQ(server.requests().at(0).header("Host"), "bucket.storage.test:" + port);
  }
  runtime.stop();
  runtime.join();
}

TEST(HttpRequestHeaders, SetHeaderReplacesEveryValueInPlace) {
  HttpRequest r;
  r.headers = {{"authorization", "a"}, {"X", "1"}, {"Authorization", "b"}};
  r.set_header("Authorization", "Bearer c", true);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].name, "authorization");
  EXPECT_EQ(r.headers[0].value, "Bearer c");
  EXPECT_TRUE(r.headers[0].sensitive);
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(599), "");
  EXPECT_EQ(status_with_reason(403), "403 Forbidden");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

// Two spellings of one server are one origin, so neither gets a second half of the share.
TEST(HttpAnswerOrigin, SchemeHostAndPortAsLibcurlReadsThem) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://Api.Example.COM/v1/x?y=1", "https://api.example.com:443"},
      {"https://api.example.com:443", "https://api.example.com:443"},
      {"https://user:secret@api.example.com/", "https://api.example.com:443"},
      {"api.example.com/v1", "https://api.example.com:443"},
      {"HTTP://api.example.com/", "http://api.example.com:80"},
      {"http://api.example.com:8080/a", "http://api.example.com:8080"},
      {"http://127.0.0.1:5000/tenant/oauth/token", "http://127.0.0.1:5000"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://exa mple.com/", "http://exa mple.com/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_origin(c.url), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace tolv::tls
