/*
 * Serves HTTP/2 over ByteStreams with nghttp2, routing each request by path prefix to a mounted
 * handler and streaming its answer back. Http2Server holds a shared Core with the mounts, limits
 * and a mutex-guarded map of live connections, whose count is published on a watch channel. Each
 * accepted stream becomes a Connection on its own strand, with a read loop that feeds the session
 * and a write loop that drains it in batches. The nghttp2 callbacks only queue work, and
 * after_callbacks performs it once the session call returns. Each request's Stream is shared by
 * the connection, the handler's body reader and the answer's data provider; `closed` marks that
 * the session no longer knows it.
 */
#include "grpc/h2/http2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "logging/log.hpp"
#include "rt/notify.hpp"
#include "rt/watch.hpp"
#include "util/ascii.hpp"

namespace tolv::grpc::h2 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "tolv_grpc::http2";
// One read hands at most this many bytes to nghttp2.
constexpr std::size_t kReadBufferSize = 16384;
// Outgoing frames are gathered up to this size before one socket write.
constexpr std::size_t kWriteBatch = 65536;
// Connection-level receive window; streams keep the protocol's default of 65535, so one
// slow request body cannot stall the others.
constexpr std::int32_t kConnectionWindow = 1 << 20;

class Connection;

// One HTTP/2 stream: its request as it arrives and its answer as it leaves.
struct Stream {
  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  std::int32_t id;

  // Request head and trailers.
  std::string method;
  std::string target;
  std::string authority;
  std::string scheme;
  Metadata headers;
  Metadata trailers;
  // Set by END_STREAM on the head, on a DATA frame or on the trailers. The body reader reports the
  // end only once this is set.
  bool request_ended = false;
  // Header list sizes as SETTINGS_MAX_HEADER_LIST_SIZE counts them; a head over the
  // limit is not kept and is answered 431.
  std::size_t head_bytes = 0;
  std::size_t trailer_bytes = 0;
  // Once set, later head fields are ignored and dispatch answers 431.
  bool oversized = false;

  // Request body: data not yet taken by the handler. While `body_open` is false, data is
  // dropped (and its flow-control credit returned) as it arrives.
  std::deque<std::vector<std::uint8_t>> data;
  // Bytes in `data` whose flow-control credit has not been returned yet. They are credited back as
  // the handler takes them, or when the body or the stream goes away.
  std::size_t buffered = 0;
  bool body_open = true;
  // Woken on new data, on the end of the request and on release, so a suspended next() checks
  // again.
  rt::Notify body_event;

  // The handler task.
  bool handler_running = false;
  // release() emits this to cancel the handler task when the stream closes first.
  asio::cancellation_signal handler_cancel;

  // The answer body and the chunk being sent.
  std::shared_ptr<ResponseBody> body;
  // The current PullData bytes being copied into DATA frames; chunk_pos is how far the copy has
  // got.
  std::span<const std::uint8_t> chunk;
  std::size_t chunk_pos = 0;
  // True while a start_wait task awaits body->ready(), so at most one such task runs per stream.
  bool waiting = false;
  asio::cancellation_signal wait_cancel;

  // Set when nghttp2 closes the stream or the connection tears down. Code that runs after a
  // callback checks it before touching the session.
  bool closed = false;
};

// The query is dropped: "/svc/Call?x=1" gives "/svc/Call", while an empty or query-only target
// gives "/".
std::string path_of(std::string_view target) {
  const auto query = target.find('?');
  std::string path(target.substr(0, query));
  if (path.empty()) path = "/";
  return path;
}

bool has_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// What one header field adds to a header list's size (RFC 9113, 6.5.2).
std::size_t field_size(std::size_t name_length, std::size_t value_length) {
  // A field costs its name, its value and 32 bytes: "te: trailers" counts 2 + 8 + 32 = 42.
  return name_length + value_length + 32;
}

constexpr std::uint8_t kFrameSettings = 0x4;
constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::size_t kSettingSize = 6;

// The stream limit reaches the peer only here, written into our copy of the first
// SETTINGS frame: nghttp2 itself keeps no limit, because once the peer acknowledged
// one it would end the whole connection over the first stream too many, where we
// refuse just that stream. False when `bytes` does not start with that frame.
bool advertise_stream_limit(std::span<std::uint8_t> bytes, std::uint32_t limit) {
  // The frame header is three length bytes, then the type, the flags and a 4-byte stream id.
  // Non-zero flags would mean an ACK, which carries no settings.
  if (bytes.size() < kFrameHeaderSize || bytes[3] != kFrameSettings || bytes[4] != 0) return false;
  const std::size_t length = (std::size_t{bytes[0]} << 16) | (std::size_t{bytes[1]} << 8) | bytes[2];
  if (bytes.size() < kFrameHeaderSize + length) return false;
  // Each setting is a 2-byte identifier plus a 4-byte value. Only the first MAX_CONCURRENT_STREAMS
  // entry is rewritten, in place.
  for (std::size_t at = kFrameHeaderSize; at + kSettingSize <= kFrameHeaderSize + length; at += kSettingSize) {
    if (bytes[at] != 0 || bytes[at + 1] != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (int i = 0; i < 4; ++i) {
      // The value is big-endian: a limit of 100 writes 00 00 00 64.
      bytes[at + 2 + i] = static_cast<std::uint8_t>(limit >> (24 - 8 * i));
    }
    return true;
  }
  return false;
}

}  // namespace

// State shared by the server and every connection. Each Connection holds it by shared_ptr, so
// ended() can still run after the Http2Server is gone.
struct Http2Server::Core {
  Core(asio::any_io_executor ex, Http2Limits l)
      : executor(std::move(ex)), limits(l), count_tx(rt::watch::channel<std::size_t>(0).first) {}

  // The first mount whose prefix starts the path wins, in mount order, so an earlier shorter
  // prefix shadows a later longer one. The pointer points into mounts.
  const Http2Handler* find(std::string_view path) const {
    for (const auto& [prefix, handler] : mounts) {
      if (path.starts_with(prefix)) return &handler;
    }
    return nullptr;
  }

  void ended(std::uint64_t id);

  asio::any_io_executor executor;
  const Http2Limits limits;
  std::vector<std::pair<std::string, Http2Handler>> mounts;

  mutable std::mutex mu;
  // Held weakly, so a connection is owned by its own running task. Entries are added in serve()
  // and removed in ended().
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_id = 1;
  // Set by shutdown() or close(). Connections accepted afterwards send a GOAWAY as soon as they
  // start.
  bool shutting_down = false;
  // Set by close(); serve() then closes new byte streams at once.
  bool closed = false;
  rt::watch::Sender<std::size_t> count_tx;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The handshake timer is bound to the strand, so its handler never runs alongside the nghttp2
  // callbacks.
  Connection(std::shared_ptr<Http2Server::Core> core, std::unique_ptr<ByteStream> io,
             std::uint64_t id)
      : core_(std::move(core)),
        io_(std::move(io)),
        id_(id),
        strand_(asio::make_strand(core_->executor)),
        peer_(io_->peer()),
        handshake_timer_(strand_) {}

  // Frees the session only if teardown() did not already.
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const asio::any_io_executor& strand() const { return strand_; }

  asio::awaitable<void> run(bool shutdown_at_start);

  // The GOAWAY names the last stream processed: streams already begun may finish, and the peer
  // opens no new ones. It is sent at most once.
  void begin_shutdown() {
    if (session_ == nullptr || goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    kick();
  }

  // Closing the byte stream ends the read loop. kick() wakes the write loop, which sees closing_
  // and returns.
  void force_close() {
    if (closing_) return;
    closing_ = true;
    TOLV_DEBUG(kLogTarget, "forcefully closed connection", {{"peer", peer_}});
    io_->close();
    kick();
  }

  // The handler took `n` bytes of the stream's body: the peer may send as many more.
  void consume(std::int32_t stream_id, std::size_t n) {
    if (session_ == nullptr || n == 0) return;
    nghttp2_session_consume(session_, stream_id, n);
    kick();
  }

  // False after teardown() deleted the session. Body readers and handler completions check it
  // before touching the session.
  bool open() const { return session_ != nullptr; }

 private:
  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int on_data_chunk_recv(nghttp2_session* session, uint8_t flags, int32_t stream_id,
                                const uint8_t* data, size_t len, void* user);
  static int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                             void* user);
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static ssize_t read_answer(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                             size_t length, uint32_t* data_flags, nghttp2_data_source* source,
                             void* user);

  bool start_session();
  void start_handshake_timer();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  // Work the callbacks queued: they may not call back into the session themselves.
  void after_callbacks();
  void dispatch(const std::shared_ptr<Stream>& stream);
  static asio::awaitable<void> run_handler(std::weak_ptr<Connection> weak,
                                           std::shared_ptr<Stream> stream,
                                           asio::awaitable<HttpResponse> call);
  void submit_response(const std::shared_ptr<Stream>& stream, HttpResponse response);
  void start_wait(const std::shared_ptr<Stream>& stream);
  void release(Stream& stream);
  // The request body is not wanted: what arrived, and what will, is dropped.
  void drop_body(Stream& stream);
  void teardown();
  void kick() { write_event_.notify_one(); }

  std::shared_ptr<Stream> find(std::int32_t stream_id) const {
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Shared ownership keeps the Core alive until ended() has run for this connection.
  std::shared_ptr<Http2Server::Core> core_;
  std::unique_ptr<ByteStream> io_;
  std::uint64_t id_;
  asio::any_io_executor strand_;
  std::string peer_;
  nghttp2_session* session_ = nullptr;
  // Only streams nghttp2 still has open; refused streams never enter this map.
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;

  // Queued by callbacks for after_callbacks().
  std::vector<std::shared_ptr<Stream>> to_dispatch_;
  std::vector<std::shared_ptr<Stream>> to_wait_;
  std::vector<std::shared_ptr<Stream>> to_release_;
  std::vector<std::int32_t> to_reset_;
  std::vector<std::int32_t> to_refuse_;
  std::vector<std::pair<std::int32_t, std::size_t>> to_consume_;
  // Credit of data still buffered on streams that closed, returned to the connection window alone.
  std::size_t connection_consume_ = 0;

  // kick() wakes the write loop through this whenever the session may have something to send.
  rt::Notify write_event_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> write_buffer_;
  bool closing_ = false;
  bool goaway_sent_ = false;
  bool handshaken_ = false;  // the peer's preface and first SETTINGS arrived
  // The stream limit is patched into the first bytes nghttp2 sends, and only those.
  bool limit_advertised_ = false;
  asio::steady_timer handshake_timer_;
};

// The body of one request as its handler reads it.
class StreamRequestBody final : public RequestBody {
 public:
  StreamRequestBody(std::weak_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  // Once the handler drops its body, the credit still buffered goes back, and body_open = false
  // makes later DATA be credited on arrival instead of kept. A closed stream is skipped here,
  // because on_stream_close already moved its credit to the connection.
  ~StreamRequestBody() override {
    stream_->body_open = false;
    if (auto connection = connection_.lock(); connection && !stream_->closed) {
      connection->consume(stream_->id, stream_->buffered);
    }
    stream_->data.clear();
    stream_->buffered = 0;
  }

  StreamRequestBody(const StreamRequestBody&) = delete;
  StreamRequestBody& operator=(const StreamRequestBody&) = delete;

  // The checks run in order: closed, then buffered data, then the end. All data that arrived
  // before END_STREAM is therefore handed out before BodyEnd and the trailers. Each chunk taken
  // returns its credit at once, letting the peer send as much again.
  asio::awaitable<BodyChunk> next() override {
    for (;;) {
      {
        // The connection is locked only inside this block, so a suspended reader does not keep it
        // alive.
        auto connection = connection_.lock();
        if (!connection || !connection->open() || stream_->closed) {
          co_return BodyFailure{Status(StatusCode::kCancelled, "stream closed")};
        }
        if (!stream_->data.empty()) {
          std::vector<std::uint8_t> bytes = std::move(stream_->data.front());
          stream_->data.pop_front();
          stream_->buffered -= bytes.size();
          connection->consume(stream_->id, bytes.size());
          co_return BodyData{std::move(bytes)};
        }
        if (stream_->request_ended) co_return BodyEnd{stream_->trailers};
      }
      // Data, the end of the request and release() each notify this event, so the loop then checks
      // again.
      co_await stream_->body_event.notified();
    }
  }

 private:
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
};

// The spawned task keeps its own shared_ptr, so the body lives until ready() completes.
asio::awaitable<void> await_ready(std::shared_ptr<ResponseBody> body) { co_await body->ready(); }

// The nv only points at the views' bytes, so they must stay valid until the block is submitted.
// The const_cast only matches nghttp2's non-const field types.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Header blocks as nghttp2 wants them; names are lower-cased where needed.
class HeaderBlock {
 public:
  // HTTP/2 requires lower-case field names. A name with capitals is copied into lowered_ and
  // lowered there, so "Content-Type" goes out as "content-type".
  void add(std::string_view name, std::string_view value) {
    if (has_upper(name)) {
      std::string& lower = lowered_.emplace_back(name);
      for (char& c : lower) c = util::ascii_lower(c);
      name = lower;
    }
    nva_.push_back(make_nv(name, value));
  }
  nghttp2_nv* data() { return nva_.data(); }
  std::size_t size() const { return nva_.size(); }

 private:
  std::vector<nghttp2_nv> nva_;
  std::deque<std::string> lowered_;  // stable addresses
};

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user) {
  auto* self = static_cast<Connection*>(user);
  // Only request heads create a Stream. Trailers arrive as HCAT_HEADERS on a stream that already
  // exists.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // At the limit, the stream id is queued so after_callbacks can reset it with REFUSED_STREAM.
  if (self->streams_.size() >= self->core_->limits.max_concurrent_streams) {
    // No Stream: its head and body are dropped as they arrive.
    self->to_refuse_.push_back(frame->hd.stream_id);
    return 0;
  }
  auto stream = std::make_shared<Stream>(frame->hd.stream_id);
  // The raw pointer lets on_header find the Stream without a map lookup. It stays valid while
  // streams_ owns the shared_ptr.
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  self->streams_[frame->hd.stream_id] = std::move(stream);
  return 0;
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                          const uint8_t* name, size_t namelen, const uint8_t* value,
                          size_t valuelen, uint8_t /*flags*/, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<Connection*>(user);
  auto* stream =
      static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  // Null for refused streams, whose fields are simply dropped.
  if (stream == nullptr) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  const std::size_t limit = self->core_->limits.max_header_list_size;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (stream->oversized) return 0;
    stream->head_bytes += field_size(namelen, valuelen);
    // Every field adds name + value + 32 to head_bytes. At the first field that pushes the sum
    // over the limit, what was kept is cleared, so an oversized head holds no memory.
    if (stream->head_bytes > limit) {
      stream->oversized = true;
      stream->method = {};
      stream->target = {};
      stream->authority = {};
      stream->scheme = {};
      stream->headers = {};
      return 0;
    }
    // The four known pseudo-headers fill their own fields and any other is ignored. Regular fields
    // go to headers in arrival order.
    if (n.starts_with(':')) {
      if (n == ":method") {
        stream->method = v;
      } else if (n == ":path") {
        stream->target = v;
      } else if (n == ":authority") {
        stream->authority = v;
      } else if (n == ":scheme") {
        stream->scheme = v;
      }
    } else {
      stream->headers.emplace_back(n, v);
    }
  } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
    // Trailers are counted separately, against the same limit.
    stream->trailer_bytes += field_size(namelen, valuelen);
    // The call is under way: the stream is reset (INTERNAL_ERROR) and its handler dropped.
    if (stream->trailer_bytes > limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    stream->trailers.emplace_back(n, v);
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                              void* user) {
  auto* self = static_cast<Connection*>(user);
  // The peer's first non-ACK SETTINGS completes the handshake and stops the timer.
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
      !self->handshaken_) {
    self->handshaken_ = true;
    self->handshake_timer_.cancel();
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // A complete request head queues the stream for dispatch. If the head carries END_STREAM, the
  // request has no body.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->request_ended = end_stream;
    self->to_dispatch_.push_back(stream);
    return 0;
  }
  // END_STREAM on DATA or on trailers ends the body and wakes the reader, so it returns BodyEnd
  // with the trailers.
  if (end_stream) {
    stream->request_ended = true;
    stream->body_event.notify_one();
  }
  return 0;
}

int Connection::on_data_chunk_recv(nghttp2_session* /*session*/, uint8_t /*flags*/,
                                   int32_t stream_id, const uint8_t* data, size_t len,
                                   void* user) {
  auto* self = static_cast<Connection*>(user);
  auto stream = self->find(stream_id);
  // Data with no Stream, or with its body closed, still counts against the windows. Its credit is
  // queued for return instead of the data being kept.
  if (!stream || !stream->body_open) {
    self->to_consume_.emplace_back(stream_id, len);
    return 0;
  }
  // The bytes are copied because nghttp2's buffer is valid only during the callback.
  stream->data.emplace_back(data, data + len);
  stream->buffered += len;
  stream->body_event.notify_one();
  return 0;
}

int Connection::on_stream_close(nghttp2_session* /*session*/, int32_t stream_id,
                                uint32_t /*error_code*/, void* user) {
  auto* self = static_cast<Connection*>(user);
  const auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Stream> stream = std::move(it->second);
  // After the erase, find() no longer returns this stream. release() runs later, from
  // after_callbacks.
  self->streams_.erase(it);
  stream->closed = true;
  // Data the handler never took still holds connection credit.
  self->connection_consume_ += stream->buffered;
  stream->buffered = 0;
  stream->data.clear();
  self->to_release_.push_back(std::move(stream));
  return 0;
}

int Connection::on_frame_send(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                              void* user) {
  auto* self = static_cast<Connection*>(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    // The answer is complete while the peer still sends: ask it to stop, without error.
    auto stream = self->find(frame->hd.stream_id);
    // after_callbacks checks request_ended again, since the request may end before the reset goes
    // out.
    if (stream && !stream->request_ended) self->to_reset_.push_back(stream->id);
  }
  return 0;
}

// Fills up to `length` bytes for one DATA frame from chunks pulled from the answer body. It
// returns what it copied, NGHTTP2_ERR_DEFERRED when the body must wait, or a callback failure that
// resets the stream.
ssize_t Connection::read_answer(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                                size_t length, uint32_t* data_flags, nghttp2_data_source* source,
                                void* user) {
  auto* self = static_cast<Connection*>(user);
  auto* stream = static_cast<Stream*>(source->ptr);
  std::size_t written = 0;
  while (written < length) {
    // The rest of the current chunk is copied first; only then is another pull made.
    if (stream->chunk_pos < stream->chunk.size()) {
      const std::size_t n = std::min(length - written, stream->chunk.size() - stream->chunk_pos);
      std::memcpy(buf + written, stream->chunk.data() + stream->chunk_pos, n);
      written += n;
      stream->chunk_pos += n;
      continue;
    }
    stream->chunk = {};
    stream->chunk_pos = 0;
    // The body is already done (trailers or end handled), so the stream ends with whatever was
    // copied.
    if (!stream->body) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(written);
    }
    BodyPull pull;
    try {
      pull = stream->body->pull();
    } catch (const std::exception& e) {
      // An answer body that fails ends its own stream (reset), nothing else.
      TOLV_WARN(kLogTarget, "answer body failed", {{"peer", self->peer_}, {"error", e.what()}});
      stream->body.reset();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (auto* data = std::get_if<PullData>(&pull)) {
      stream->chunk = data->bytes;
      continue;
    }
    // With bytes already copied, those go out now. With nothing copied, the stream is deferred and
    // queued, and start_wait resumes it once body->ready() completes.
    if (std::holds_alternative<PullPending>(pull)) {
      if (written > 0) return static_cast<ssize_t>(written);
      if (auto shared = self->find(stream_id)) self->to_wait_.push_back(std::move(shared));
      return NGHTTP2_ERR_DEFERRED;
    }
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (auto* trailers = std::get_if<PullTrailers>(&pull); trailers && !trailers->fields.empty()) {
      HeaderBlock block;
      for (const auto& [name, value] : trailers->fields) block.add(name, value);
      // The trailers go in their own HEADERS frame carrying END_STREAM, so this DATA frame must
      // not end the stream. If the submit fails, the DATA frame ends it instead.
      if (nghttp2_submit_trailer(session, stream_id, block.data(), block.size()) == 0) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    stream->body.reset();
    return static_cast<ssize_t>(written);
  }
  return static_cast<ssize_t>(written);
}

bool Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &Connection::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);

  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Credit goes back to the peer as handlers take the data, which bounds what a request
  // body can buffer.
  nghttp2_option_set_no_auto_window_update(options, 1);
  // Closed streams are kept only for RFC 7540 priorities, which nobody here uses; with
  // no stream limit of nghttp2's own they would pile up for the connection's life.
  nghttp2_option_set_no_closed_streams(options, 1);

  // `this` becomes the user pointer every callback casts back. The session copies the callbacks
  // and options, so both are freed right after.
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  // MAX_CONCURRENT_STREAMS goes out as the real limit (advertise_stream_limit).
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, NGHTTP2_INITIAL_MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, core_->limits.max_header_list_size},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 is the connection: its receive window is raised from 65535 to 1 << 20 = 1048576
  // bytes.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

void Connection::start_handshake_timer() {
  // If the peer's first SETTINGS does not arrive in time, the connection closes the way
  // force_close does. The weak capture keeps the timer from owning the connection. Cancellation
  // (ec set) on handshake or teardown makes the handler do nothing.
  handshake_timer_.expires_after(core_->limits.handshake_timeout);
  handshake_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->handshaken_ || self->closing_) return;
    TOLV_DEBUG(kLogTarget, "http2 handshake timed out", {{"peer", self->peer_}});
    self->closing_ = true;
    self->io_->close();
    self->kick();
  });
}

asio::awaitable<void> Connection::run(bool shutdown_at_start) {
  // If no session can be made, the connection goes straight to teardown.
  if (start_session()) {
    start_handshake_timer();
    // Accepted during a shutdown: the GOAWAY is queued before anything is read.
    if (shutdown_at_start) begin_shutdown();
    try {
      using namespace asio::experimental::awaitable_operators;
      // Both loops run together and the first to finish cancels the other, so an ended read or a
      // failed write stops the whole connection.
      co_await (read_loop() || write_loop());
    } catch (const std::exception& e) {
      TOLV_DEBUG(kLogTarget, "connection task ended", {{"peer", peer_}, {"error", e.what()}});
    }
  }
  // teardown() comes before ended(), so the published count drops only after every stream is
  // released.
  teardown();
  core_->ended(id_);
}

asio::awaitable<void> Connection::read_loop() {
  read_buffer_.resize(kReadBufferSize);
  for (;;) {
    auto n = co_await io_->read_some(read_buffer_);
    if (!n) {
      TOLV_TRACE(kLogTarget, "connection read ended",
                 {{"peer", peer_}, {"error", n.error().message()}});
      co_return;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_, read_buffer_.data(), *n);
    // The queued work runs even when rv is an error, so credit and stream releases are not left
    // pending.
    after_callbacks();
    if (rv < 0) {
      TOLV_DEBUG(kLogTarget, "http2 connection error",
                 {{"peer", peer_}, {"error", nghttp2_strerror(static_cast<int>(rv))}});
      co_return;
    }
    // Processing may have queued frames, such as SETTINGS ACKs, WINDOW_UPDATEs, resets or answers.
    kick();
  }
}

asio::awaitable<void> Connection::write_loop() {
  for (;;) {
    // closing_ stops writing even while frames are pending.
    if (closing_) co_return;
    write_buffer_.clear();
    // A second pass picks up what the callbacks of the first queued (a reset after a
    // complete answer, resumed streams), so it leaves in the same write.
    for (int pass = 0; pass < 2 && write_buffer_.size() < kWriteBatch; ++pass) {
      for (;;) {
        const uint8_t* data = nullptr;
        // Each call returns serialized frames in nghttp2 memory, valid only until the next call,
        // so they are copied at once.
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          TOLV_DEBUG(kLogTarget, "http2 connection error",
                     {{"peer", peer_}, {"error", nghttp2_strerror(static_cast<int>(n))}});
          after_callbacks();
          co_return;
        }
        if (n == 0) break;
        const std::size_t at = write_buffer_.size();
        write_buffer_.insert(write_buffer_.end(), data, data + n);
        if (!limit_advertised_) {
          // Our SETTINGS frame is the first thing nghttp2 sends.
          limit_advertised_ = true;
          if (!advertise_stream_limit(std::span(write_buffer_).subspan(at),
                                      core_->limits.max_concurrent_streams)) {
            TOLV_WARN(kLogTarget, "stream limit not advertised", {{"peer", peer_}});
          }
        }
        // Stops at 65536 bytes so one socket write stays bounded. The rest goes out on the next
        // round.
        if (write_buffer_.size() >= kWriteBatch) break;
      }
      after_callbacks();
      // No second pass if the callbacks queued nothing to send.
      if (session_ == nullptr || nghttp2_session_want_write(session_) == 0) break;
    }
    if (!write_buffer_.empty()) {
      // After a write the loop runs again without waiting, since more may already be queued.
      if (auto written = co_await io_->write_all(write_buffer_); !written) co_return;
      continue;
    }
    // Neither side wants anything, for example after a GOAWAY once every stream is done: the
    // connection ends.
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      co_return;
    }
    co_await write_event_.notified();
  }
}

// The order matters: credit first, then refusals and resets, then releases that cancel handlers,
// then waits. Dispatch comes last, so new handlers start only after this round's cleanup.
void Connection::after_callbacks() {
  if (session_ == nullptr) return;
  if (connection_consume_ > 0) {
    nghttp2_session_consume_connection(session_, std::exchange(connection_consume_, 0));
    kick();
  }
  for (const auto& [stream_id, n] : std::exchange(to_consume_, {})) {
    // The stream may have closed since the credit was queued. Its credit then goes to the
    // connection window alone.
    if (streams_.contains(stream_id)) {
      nghttp2_session_consume(session_, stream_id, n);
    } else {
      nghttp2_session_consume_connection(session_, n);
    }
    kick();
  }
  for (const std::int32_t stream_id : std::exchange(to_refuse_, {})) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    kick();
  }
  for (const std::int32_t stream_id : std::exchange(to_reset_, {})) {
    auto stream = find(stream_id);
    // If the request ended in the meantime, no reset is needed.
    if (stream && !stream->request_ended) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      kick();
    }
  }
  for (const auto& stream : std::exchange(to_release_, {})) release(*stream);
  for (const auto& stream : std::exchange(to_wait_, {})) {
    // Skips streams that closed, whose body finished or that already have a wait running.
    if (!stream->closed && stream->body && !stream->waiting) start_wait(stream);
  }
  for (const auto& stream : std::exchange(to_dispatch_, {})) {
    if (!stream->closed && session_ != nullptr) dispatch(stream);
  }
}

// Moves the head out of the Stream into the request, then answers at once or starts the mounted
// handler.
void Connection::dispatch(const std::shared_ptr<Stream>& stream) {
  HttpRequest request;
  request.method = std::move(stream->method);
  request.path = path_of(stream->target);
  request.authority = std::move(stream->authority);
  request.scheme = std::move(stream->scheme);
  request.headers = std::move(stream->headers);
  request.extensions.connection_id = id_;
  request.extensions.peer = peer_;

  // An oversized head gets 431 with no body, and its request body is discarded.
  if (stream->oversized) {
    drop_body(*stream);
    HttpResponse answer;
    answer.status = 431;  // Request Header Fields Too Large
    submit_response(stream, std::move(answer));
    return;
  }
  const Http2Handler* handler = core_->find(request.path);
  if (handler == nullptr) {
    // Not one of our services: answered at once, body unread.
    drop_body(*stream);
    HttpResponse answer;
    // A trailers-only gRPC answer: grpc-status 12 is the code for an unimplemented method.
    answer.headers.emplace_back("grpc-status", "12");
    answer.headers.emplace_back("content-type", "application/grpc");
    submit_response(stream, std::move(answer));
    return;
  }

  // The handler reads its body through this reader. The weak connection pointer keeps the reader
  // from owning the connection.
  request.body = std::make_unique<StreamRequestBody>(weak_from_this(), stream);
  stream->handler_running = true;
  // The handler is called here only to obtain its awaitable; co_spawn then runs it on the strand.
  asio::awaitable<HttpResponse> call = (*handler)(std::move(request));
  asio::co_spawn(
      strand_, run_handler(weak_from_this(), stream, std::move(call)),
      asio::bind_cancellation_slot(
          stream->handler_cancel.slot(),
          [weak = weak_from_this(), stream](std::exception_ptr error) {
            // Runs when the handler task ends. A normal end already submitted the answer inside
            // run_handler. An exception resets the stream with INTERNAL_ERROR, unless the
            // connection or the stream is already gone.
            stream->handler_running = false;
            auto self = weak.lock();
            if (!self || !self->open() || stream->closed) return;
            if (error) {
              try {
                std::rethrow_exception(error);
              } catch (const std::exception& e) {
                TOLV_WARN(kLogTarget, "request handler failed",
                          {{"peer", self->peer_}, {"error", e.what()}});
              } catch (...) {
                TOLV_WARN(kLogTarget, "request handler failed", {{"peer", self->peer_}});
              }
              nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id,
                                        NGHTTP2_INTERNAL_ERROR);
              self->kick();
            }
          }));
}

asio::awaitable<void> Connection::run_handler(std::weak_ptr<Connection> weak,
                                              std::shared_ptr<Stream> stream,
                                              asio::awaitable<HttpResponse> call) {
  // release() cancels this task through handler_cancel when the stream closes first.
  HttpResponse answer = co_await std::move(call);
  // Submitted from the handler's own task: no further hop before the head goes out.
  auto self = weak.lock();
  if (self && self->open() && !stream->closed) self->submit_response(stream, std::move(answer));
}

void Connection::submit_response(const std::shared_ptr<Stream>& stream, HttpResponse response) {
  if (stream->closed || session_ == nullptr) return;
  // The status goes out as decimal text: 200 gives "200".
  const std::string status = std::to_string(response.status);
  HeaderBlock block;
  block.add(":status", status);
  for (const auto& [name, value] : response.headers) block.add(name, value);
  int rv = 0;
  if (!response.body) {
    // With no provider, the HEADERS frame itself ends the stream.
    rv = nghttp2_submit_response(session_, stream->id, block.data(), block.size(), nullptr);
  } else {
    // The stream owns the answer body, and read_answer reaches the Stream through source.ptr.
    stream->body = std::shared_ptr<ResponseBody>(std::move(response.body));
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &Connection::read_answer;
    rv = nghttp2_submit_response(session_, stream->id, block.data(), block.size(), &provider);
  }
  if (rv != 0) {
    TOLV_DEBUG(kLogTarget, "answer not submitted", {{"error", nghttp2_strerror(rv)}});
    // If the submit fails, the body is dropped so nothing waits on it.
    stream->body.reset();
  }
  kick();
}

void Connection::start_wait(const std::shared_ptr<Stream>& stream) {
  // Marked before spawning, so after_callbacks starts no second wait for this stream.
  stream->waiting = true;
  asio::co_spawn(strand_, await_ready(stream->body),
                 asio::bind_cancellation_slot(
                     stream->wait_cancel.slot(),
                     [weak = weak_from_this(), stream](std::exception_ptr error) {
                       stream->waiting = false;
                       auto self = weak.lock();
                       if (!self || !self->open() || stream->closed) return;
                       if (error) {
                         // An answer body that cannot wait cannot go on.
                         nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE,
                                                   stream->id, NGHTTP2_INTERNAL_ERROR);
                       } else {
                         // The body is ready again: the deferred DATA resumes and read_answer
                         // pulls once more.
                         nghttp2_session_resume_data(self->session_, stream->id);
                       }
                       self->kick();
                     }));
}

// Returns the credit of what is buffered and closes the body, so later data is credited on
// arrival.
void Connection::drop_body(Stream& stream) {
  stream.body_open = false;
  consume(stream.id, std::exchange(stream.buffered, 0));
  stream.data.clear();
}

// Cancels the handler and any wait task and drops the answer and request bytes. It then wakes a
// reader, whose next() sees `closed` and returns the cancelled failure.
void Connection::release(Stream& stream) {
  stream.closed = true;
  if (stream.handler_running) stream.handler_cancel.emit(asio::cancellation_type::terminal);
  if (stream.waiting) stream.wait_cancel.emit(asio::cancellation_type::terminal);
  stream.chunk = {};
  stream.body.reset();
  stream.data.clear();
  stream.buffered = 0;
  stream.body_event.notify_one();
}

void Connection::teardown() {
  handshake_timer_.cancel();
  // Releases the open streams and those closed but not yet released. Queued dispatches and waits
  // are discarded, since the session is about to go.
  auto streams = std::exchange(streams_, {});
  for (auto& [stream_id, stream] : streams) release(*stream);
  for (const auto& stream : std::exchange(to_release_, {})) release(*stream);
  to_dispatch_.clear();
  to_wait_.clear();
  if (session_ != nullptr) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  io_->close();
  TOLV_TRACE(kLogTarget, "connection closed", {{"peer", peer_}});
}

}  // namespace

void Http2Server::Core::ended(std::uint64_t id) {
  // Published under the lock so that counts never arrive out of order.
  std::lock_guard lock(mu);
  connections.erase(id);
  // Each connection's end publishes the new count that wait_idle watches.
  count_tx.send(connections.size());
}

Http2Server::Http2Server(asio::any_io_executor executor, Http2Limits limits)
    : core_(std::make_shared<Core>(std::move(executor), limits)) {}

Http2Server::~Http2Server() { close(); }

void Http2Server::mount(std::string prefix, Http2Handler handler) {
  core_->mounts.emplace_back(std::move(prefix), std::move(handler));
}

void Http2Server::serve(std::unique_ptr<ByteStream> stream) {
  std::shared_ptr<Connection> connection;
  bool shutting_down = false;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) {
      stream->close();
      return;
    }
    // Ids are unique per server and start at 1.
    const std::uint64_t id = core_->next_id++;
    connection = std::make_shared<Connection>(core_, std::move(stream), id);
    core_->connections.emplace(id, connection);
    // Read under the same lock as the insert, so a racing shutdown() either finds this connection
    // or has already set the flag read here.
    shutting_down = core_->shutting_down;
    core_->count_tx.send(core_->connections.size());
  }
  asio::co_spawn(connection->strand(), connection->run(shutting_down),
                 [connection](std::exception_ptr) {});
}

void Http2Server::shutdown() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    // Live connections are collected under the lock and then posted outside it, so begin_shutdown
    // runs on each connection's strand.
    std::lock_guard lock(core_->mu);
    core_->shutting_down = true;
    for (const auto& [id, weak] : core_->connections) {
      if (auto c = weak.lock()) connections.push_back(std::move(c));
    }
  }
  for (auto& c : connections) {
    asio::post(c->strand(), [c] { c->begin_shutdown(); });
  }
}

void Http2Server::close() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(core_->mu);
    core_->shutting_down = true;
    // Unlike shutdown(), this also refuses new streams and closes each connection at once.
    core_->closed = true;
    for (const auto& [id, weak] : core_->connections) {
      if (auto c = weak.lock()) connections.push_back(std::move(c));
    }
  }
  for (auto& c : connections) {
    asio::post(c->strand(), [c] { c->force_close(); });
  }
}

asio::awaitable<void> Http2Server::wait_idle() {
  // The local copy keeps the Core alive while this coroutine waits.
  std::shared_ptr<Core> core = core_;
  auto rx = core->count_tx.subscribe();
  // Returns once the count is 0, or when changed() reports that no further value will come.
  while (rx.borrow_and_update() != 0) {
    if (!co_await rx.changed()) break;
  }
}

std::size_t Http2Server::connection_count() const {
  std::lock_guard lock(core_->mu);
  return core_->connections.size();
}

}  // namespace tolv::grpc::h2
