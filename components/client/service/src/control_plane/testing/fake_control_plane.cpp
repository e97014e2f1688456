/*
 * A loopback HTTP or HTTPS server for tests that answers from per-method-and-path scripts and
 * records every request. The constructors choose plain or self-signed TLS and bind a loopback
 * port. start then spawns the accept loop and runs the io_context on one or more threads. Each
 * accepted connection runs its own coroutine on a strand: it parses requests, records them under
 * the mutex, and writes the scripted reply, which may be delayed, held until released, cut short,
 * chunked or never sent. Test threads read requests and wait for arrivals through the same mutex
 * and condition variable. stop joins the io threads before Impl is destroyed.
 */
#include "control_plane/testing/fake_control_plane.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "control_plane/testing/loopback_server.hpp"
#include "util/ascii.hpp"

namespace tolv::control_plane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The returned pointer points into the BIO's own buffer, so the text is copied before the caller
  // frees the BIO.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// Generates a fresh P-256 key and a self-signed certificate. Marking it CA:TRUE lets a client use
// it directly as its trust anchor.
TestCertificate make_test_certificate(const std::vector<std::string>& dns_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Masking to 31 bits and adding one gives a positive serial of at least one.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(serial & 0x7fffffff) + 1);
  // Valid from an hour in the past to a week ahead, so small clock differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer equals subject, which makes the certificate self-issued; it is signed with its own key
  // below.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject in the extension context.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& dns : dns_names) names += ",DNS:" + dns;
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, names.c_str()},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the local extension is freed on each pass.
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());

  TestCertificate out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.certificate_pem = bio_text(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(bio);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

namespace {

std::string_view path_of(std::string_view target) {
  const std::size_t q = target.find('?');
  // Strips the query string, so script lookup and the recorded path ignore it.
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace

std::optional<std::string> CapturedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Header names are compared case-insensitively and the first match wins; nullopt means the
    // header was absent.
    if (util::equals_ascii_ignore_case(n, name)) return v;
  }
  return std::nullopt;
}

struct FakeControlPlane::Impl {
  explicit Impl(FakeTls tls) : with_tls(tls == FakeTls::SelfSigned), tls_context(asio::ssl::context::tls_server) {
    if (with_tls) certificate_pem = use_test_certificate(tls_context);
    port = listen_on_loopback(acceptor);
  }
  explicit Impl(const TestCertificate& certificate) : with_tls(true), tls_context(asio::ssl::context::tls_server) {
    certificate_pem = use_test_certificate(tls_context, certificate);
    port = listen_on_loopback(acceptor);
  }

  // Takes the request's answer as it records it: a test that saw the request may script
  // the next answers at once without changing this one.
  ScriptedReply record(CapturedRequest request) {
    // Any request without a script, or with an empty reply list, gets a 404.
    ScriptedReply reply{.status = 404};
    {
      std::lock_guard lock(mutex);
      auto it = scripts.find({request.method, request.path});
      if (it != scripts.end() && !it->second.replies.empty()) {
        Script& s = it->second;
        // Once the list is used up, the last reply repeats. With two replies, requests 1, 2 and 3
        // get replies 0, 1 and 1.
        reply = s.replies[std::min(s.next, s.replies.size() - 1)];
        if (s.next < s.replies.size()) ++s.next;
      }
      // Every request is recorded, scripted or not; waiters are notified after the lock is
      // released.
      captured.push_back(std::move(request));
    }
    arrived.notify_all();
    return reply;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each socket gets its own strand, so one connection's steps stay serialized even when io
      // runs on several threads.
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io), asio::use_awaitable);
      // Connection numbers start at 1 and follow accept order.
      const std::size_t number = accepted.fetch_add(1) + 1;
      socket.set_option(tcp::no_delay(true));
      // Frames left suspended at stop are destroyed with `io`, before the rest of this object.
      if (with_tls) {
        asio::co_spawn(socket.get_executor(), serve_tls(std::move(socket), number), asio::detached);
      } else {
        asio::co_spawn(socket.get_executor(), serve_plain(std::move(socket), number), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t number) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_context);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      co_return;  // an untrusting client gives up here
    }
    co_await serve_stream(stream, number);
  }

  asio::awaitable<void> serve_plain(tcp::socket socket, std::size_t number) { co_await serve_stream(socket, number); }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& stream, std::size_t number) {
    boost::beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request_parser<http::string_body> parser;
        // A new parser for each request, with a 64 MiB body limit.
        parser.body_limit(64 << 20);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        http::request<http::string_body> req = parser.release();
        CapturedRequest seen;
        seen.method = std::string(req.method_string());
        seen.target = std::string(req.target());
        seen.path = std::string(path_of(seen.target));
        for (const auto& field : req.base()) {
          seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        seen.body = req.body();
        // The connection number lets a test tell whether requests shared one kept-alive
        // connection.
        seen.connection = number;
        const ScriptedReply reply = record(std::move(seen));
        if (reply.no_answer) {
          // no_answer parks the connection on a timer set to the maximum time point, so the reply
          // never comes and the coroutine ends only when io stops.
          asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await forever.async_wait(asio::use_awaitable);
          co_return;
        }
        // A held reply waits for release before any scripted delay starts.
        if (reply.held) co_await wait_for_release();
        if (reply.delay.count() > 0) {
          asio::steady_timer wait(co_await asio::this_coro::executor, reply.delay);
          co_await wait.async_wait(asio::use_awaitable);
        }
        // Status codes without a standard reason phrase are sent as "Unknown".
        const std::string_view reason = http::obsolete_reason(static_cast<http::status>(reply.status));
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason.empty() ? "Unknown" : reason);
        // A chunked reply omits Content-Length. Otherwise Content-Length states the full body
        // size, even when the body is cut short below.
        head += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                              : fmt::format("Content-Length: {}\r\n", reply.body.size());
        for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
        head += "\r\n";
        if (reply.close_after_body_bytes) {
          // Sends only the first N body bytes after a header that announced the whole body, so the
          // client sees a truncated reply.
          head.append(reply.body, 0, std::min(*reply.close_after_body_bytes, reply.body.size()));
          co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
          co_return;  // the stream closes as it goes
        }
        if (reply.chunked) {
          // The body is split into 1000-byte chunks with hex sizes. A 2500-byte body gives chunks
          // of size 3e8, 3e8 and 1f4, then the zero terminator.
          for (std::size_t at = 0; at < reply.body.size(); at += 1000) {
            const std::string_view chunk = std::string_view(reply.body).substr(at, 1000);
            head += fmt::format("{:x}\r\n", chunk.size());
            head += chunk;
            head += "\r\n";
          }
          head += "0\r\n\r\n";
        } else {
          head += reply.body;
        }
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        // On keep-alive the loop reads the next request on the same stream and buffer.
        if (!req.keep_alive()) co_return;
      }
    } catch (const boost::system::system_error&) {
    }
  }

  // Each held reply takes a ticket in arrival order and is freed once held_released reaches it.
  // Each release therefore frees the earliest unreleased ticket, and a release made before a held
  // reply arrives is kept for it.
  asio::awaitable<void> wait_for_release() {
    asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    std::size_t ticket = 0;
    {
      std::lock_guard lock(mutex);
      ticket = ++held_issued;
    }
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // Never listed here once it returns: only release() takes it off, and it wakes it.
        if (held_released >= ticket) co_return;
        // The timer is registered under the mutex, so a release that happens before the wait
        // begins still finds it and cancels it.
        held_waiting.push_back(&wake);
      }
      boost::system::error_code ec;
      // A cancel ends the wait with operation_aborted in ec instead of throwing. The loop then
      // rechecks the ticket, and a wake meant for an earlier ticket sends it back to wait.
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Re-arms the timer to never before the next recheck.
      wake.expires_at(asio::steady_timer::time_point::max());
    }
  }

  void release() {
    std::lock_guard lock(mutex);
    ++held_released;
    for (asio::steady_timer* timer : held_waiting) {
      // The cancel is posted to the timer's own executor, so it runs on the connection's strand
      // rather than on the test thread.
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    // Waiters that are still unreleased register again on their next pass.
    held_waiting.clear();
  }

  struct Script {
    std::vector<ScriptedReply> replies;
    std::size_t next = 0;
  };

  bool with_tls;
  asio::ssl::context tls_context;
  std::string certificate_pem;
  // io is declared after tls_context and the strings, so it is destroyed before them, along with
  // the connection frames it still holds.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<std::size_t> accepted{0};
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  // Keyed by (method, path); the path excludes the query.
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::vector<CapturedRequest> captured;
  // Ticket counters for held replies: issued counts held replies that have arrived, and released
  // counts calls to release.
  std::size_t held_issued = 0;
  std::size_t held_released = 0;
  std::vector<asio::steady_timer*> held_waiting;
  std::vector<std::thread> threads;
};

FakeControlPlane::FakeControlPlane(FakeTls tls, std::size_t threads) : impl_(std::make_unique<Impl>(tls)) {
  start(threads);
}

FakeControlPlane::FakeControlPlane(const TestCertificate& certificate, std::size_t threads)
    : impl_(std::make_unique<Impl>(certificate)) {
  start(threads);
}

void FakeControlPlane::start(std::size_t threads) {
  // The accept loop runs on the acceptor's executor, which is the io_context.
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
  // At least one thread runs io, even when zero is requested.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    // The raw Impl pointer stays valid because stop joins every thread before impl_ is destroyed.
    impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
  }
}

FakeControlPlane::~FakeControlPlane() { stop(); }

void FakeControlPlane::stop() {
  // A second call finds no threads and returns, so the destructor may follow an explicit stop.
  if (impl_->threads.empty()) return;
  // Stopping io first lets run() return on every thread so the joins complete; suspended
  // coroutines are not resumed.
  impl_->io.stop();
  for (std::thread& t : impl_->threads) t.join();
  impl_->threads.clear();
}

std::string FakeControlPlane::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->with_tls ? "https" : "http", impl_->port);
}

std::uint16_t FakeControlPlane::port() const { return impl_->port; }

const std::string& FakeControlPlane::certificate_pem() const { return impl_->certificate_pem; }

void FakeControlPlane::script(std::string method, std::string path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mutex);
  // Re-scripting a method and path replaces its replies and restarts at the first one.
  impl_->scripts[{std::move(method), std::move(path)}] = Impl::Script{std::move(replies), 0};
}

void FakeControlPlane::script(std::string method, std::string path, ScriptedReply reply) {
  script(std::move(method), std::move(path), std::vector<ScriptedReply>{std::move(reply)});
}

std::vector<CapturedRequest> FakeControlPlane::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock, so callers can read it while connections keep recording.
  return impl_->captured;
}

std::vector<CapturedRequest> FakeControlPlane::requests_to(std::string_view method, std::string_view path) const {
  std::vector<CapturedRequest> out;
  for (CapturedRequest& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

bool FakeControlPlane::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Counts every captured request, including earlier ones unless clear_requests ran; returns false
  // if the limit passes first.
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->captured.size() >= count; });
}

std::size_t FakeControlPlane::connections_accepted() const { return impl_->accepted.load(); }

void FakeControlPlane::release_held() { impl_->release(); }

void FakeControlPlane::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Only the record is cleared; script positions and held tickets stay as they are.
  impl_->captured.clear();
}

}  // namespace tolv::control_plane::testing
