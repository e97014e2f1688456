/*
 * A blocking HTTP/2 client built on an nghttp2 client session that runs over a loopback TCP socket
 * or a Unix socket. start() registers the static callbacks with this object as user data and sends
 * SETTINGS. Each call gets a heap StreamState, passed to nghttp2 as both body source and stream
 * user data. read_once polls the socket, feeds the bytes to nghttp2 (whose callbacks fill that
 * state), then flushes any replies nghttp2 queued. unary, read_for and wait_closed loop on
 * read_once under time budgets. streams_ owns the StreamState pointers until unary or the
 * destructor deletes them.
 */
#include "grpc/h2/tests/h2_bench_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tolv::grpc::h2::testing {

// `sent` is how far read_body has handed out `request`. The two status fields keep the last value
// seen of their header, and `error_code` is set when the stream closes.
struct H2BenchClient::StreamState {
  std::string request;
  std::size_t sent = 0;
  std::string grpc_status;
  std::string http_status;
  std::uint32_t error_code = 0;
  bool closed = false;
};

// These are static nghttp2 callbacks. The user pointer is the client passed to
// nghttp2_session_client_new2, and the friend declaration lets them reach fd_ and data_bytes_.
struct Callbacks {
  static H2BenchClient* self(void* user) { return static_cast<H2BenchClient*>(user); }

  // Loops until every byte is written, so nghttp2 never sees a partial write. MSG_NOSIGNAL turns a
  // closed peer into an error instead of SIGPIPE, and an error or a zero-length write fails the
  // session send.
  static ssize_t send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    const int fd = self(user)->fd_;
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
      if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(length);
  }

  // Both the response headers and the trailers pass through here, so a grpc-status in the trailers
  // overwrites one from the headers. Streams without user data are ignored.
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    auto* s = static_cast<H2BenchClient::StreamState*>(
        nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (s == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n == "grpc-status") s->grpc_status.assign(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") s->http_status.assign(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }

  // Counts DATA payload bytes over all streams. The bytes themselves are dropped.
  static int on_data(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t len, void* user) {
    self(user)->data_bytes_ += len;
    return 0;
  }

  // Only marks the state; ownership stays with streams_. error_code is 0 for a normal close, or
  // the code the stream was reset with.
  static int on_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void*) {
    auto* s = static_cast<H2BenchClient::StreamState*>(
        nghttp2_session_get_stream_user_data(session, stream_id));
    if (s != nullptr) {
      s->closed = true;
      s->error_code = error_code;
    }
    return 0;
  }

  // Hands out the request in slices of at most `length` and sets EOF on the slice that finishes
  // it, so END_STREAM rides on the last DATA frame. Example: a 10-byte request with length 16384
  // returns 10 with EOF; an empty request returns 0 with EOF at once.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2BenchClient::StreamState*>(source->ptr);
    const std::size_t n = std::min(length, s->request.size() - s->sent);
    std::memcpy(buf, s->request.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2BenchClient::H2BenchClient(std::uint16_t port, std::int32_t initial_window,
                             std::uint32_t assumed_stream_limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed before throwing, since the destructor will not run.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  start(initial_window, assumed_stream_limit);
}

H2BenchClient::H2BenchClient(const std::string& unix_path, std::int32_t initial_window) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Requires room for the trailing NUL that the zero-initialised sockaddr_un supplies.
  if (unix_path.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
  std::memcpy(addr.sun_path, unix_path.data(), unix_path.size());
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  // This constructor has no stream-limit parameter, so the limit assumed before the server's
  // SETTINGS is fixed at 100.
  start(initial_window, 100);
}

void H2BenchClient::start(std::int32_t initial_window, std::uint32_t assumed_stream_limit) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, &Callbacks::send);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_close);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  // Until the server's SETTINGS arrive, nghttp2 lets out at most this many concurrent streams.
  nghttp2_option_set_peer_max_concurrent_streams(options, assumed_stream_limit);
  nghttp2_session_client_new2(&session_, cbs, this, options);
  // The session keeps its own copy of the options and callbacks, so both are freed right away.
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(cbs);
  // Announces the per-stream receive window. The value is cast to unsigned, so a negative argument
  // becomes a large number.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                        static_cast<uint32_t>(initial_window)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  // A server that closes at once is seen by the next read.
  if (nghttp2_session_send(session_) != 0) eof_ = true;
}

H2BenchClient::~H2BenchClient() {
  // Frees every state still registered; unary has already removed and freed its own.
  for (auto& [id, s] : streams_) delete s;
  nghttp2_session_del(session_);
  ::close(fd_);
}

void H2BenchClient::send_pending() {
  if (nghttp2_session_send(session_) != 0) throw std::runtime_error("send failed");
}

// Returns false on a timeout or a poll error without touching any state. A read of 0 or less marks
// eof_ and throws. nghttp2_session_mem_recv runs the callbacks synchronously, and the send that
// follows flushes replies such as SETTINGS acks and window updates.
bool H2BenchClient::read_once(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  std::uint8_t buf[65536];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    throw std::runtime_error("connection closed");
  }
  if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) {
    throw std::runtime_error("protocol error");
  }
  send_pending();
  return true;
}

namespace {

// The nv entries point into the literals, `path` and `extra` without copying them. These must live
// until the submit call, which copies the pairs. The extra headers follow the six fixed ones.
struct RequestHead {
  explicit RequestHead(const std::string& path, const ExtraHeaders& extra = {})
      : nva{{(uint8_t*)":method", (uint8_t*)"POST", 7, 4, NGHTTP2_NV_FLAG_NONE},
            {(uint8_t*)":scheme", (uint8_t*)"http", 7, 4, NGHTTP2_NV_FLAG_NONE},
            {(uint8_t*)":path", (uint8_t*)path.data(), 5, path.size(), NGHTTP2_NV_FLAG_NONE},
            {(uint8_t*)":authority", (uint8_t*)"localhost", 10, 9, NGHTTP2_NV_FLAG_NONE},
            {(uint8_t*)"content-type", (uint8_t*)"application/grpc", 12, 16, NGHTTP2_NV_FLAG_NONE},
            {(uint8_t*)"te", (uint8_t*)"trailers", 2, 8, NGHTTP2_NV_FLAG_NONE}} {
    for (const auto& [name, value] : extra) {
      nva.push_back({(uint8_t*)name.data(), (uint8_t*)value.data(), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
  }
  std::vector<nghttp2_nv> nva;
};

}  // namespace

std::int32_t H2BenchClient::open(const std::string& path, const std::string& framed_request,
                                 const ExtraHeaders& extra) {
  // The same state serves as the body source and as the stream user data, so the callbacks reach
  // it through either.
  auto* s = new StreamState();
  s->request = framed_request;
  const RequestHead head(path, extra);
  nghttp2_data_provider provider{};
  provider.source.ptr = s;
  provider.read_callback = &Callbacks::read_body;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, head.nva.data(), head.nva.size(), &provider, s);
  if (id < 0) throw std::runtime_error("submit failed");
  // Registering the id is what makes error_code, http_status and wait_closed work for this stream.
  streams_[id] = s;
  // The HEADERS frame and as much DATA as the window allows leave now, so the call starts without
  // waiting.
  send_pending();
  return id;
}

std::int32_t H2BenchClient::open_unfinished(const std::string& path) {
  auto* s = new StreamState();
  const RequestHead head(path);
  // Stream id -1 asks for a new stream. With no END_STREAM flag and no data provider, the request
  // half stays open.
  const std::int32_t id =
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, head.nva.data(), head.nva.size(), s);
  if (id < 0) throw std::runtime_error("submit failed");
  streams_[id] = s;
  send_pending();
  return id;
}

std::string H2BenchClient::unary(const std::string& path, const std::string& framed_request) {
  const std::int32_t id = open(path, framed_request);
  StreamState* s = streams_[id];
  while (!s->closed) read_once(5000);
  std::string status = std::move(s->grpc_status);
  // The state is erased and freed, so the id cannot be queried after unary returns.
  streams_.erase(id);
  delete s;
  return status;
}

void H2BenchClient::read_for(std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  // If eof_ is already set, even from start(), this returns at once.
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    try {
      read_once(static_cast<int>(left.count()));
    } catch (const std::runtime_error&) {
      // An error is swallowed only when the connection has ended. Protocol and send failures still
      // propagate.
      if (!eof_) throw;
    }
  }
}

std::uint32_t H2BenchClient::error_code(std::int32_t stream_id) const {
  // at() throws std::out_of_range for unknown ids, including ids already consumed by unary.
  return streams_.at(stream_id)->error_code;
}

std::string H2BenchClient::http_status(std::int32_t stream_id) const {
  return streams_.at(stream_id)->http_status;
}

std::uint32_t H2BenchClient::remote_setting(int id) const {
  return nghttp2_session_get_remote_settings(session_, static_cast<nghttp2_settings_id>(id));
}

bool H2BenchClient::wait_closed(std::int32_t stream_id, std::chrono::milliseconds budget,
                                std::string* status) {
  const auto until = std::chrono::steady_clock::now() + budget;
  StreamState* s = streams_.at(stream_id);
  // Any runtime_error, whether a closed connection, a protocol error or a failed send, yields
  // false. `status` is written only on success.
  try {
    while (!s->closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      read_once(static_cast<int>(left.count()));
    }
  } catch (const std::runtime_error&) {
    return false;
  }
  if (status != nullptr) *status = s->grpc_status;
  return true;
}

}  // namespace tolv::grpc::h2::testing
