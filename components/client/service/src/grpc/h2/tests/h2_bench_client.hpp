#pragma once
// A small blocking HTTP/2 client (nghttp2, client side) that drives the server from a
// plain thread in the benchmark and the tests: sequential unary calls, and Watch streams that are read
// or left unread.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace tolv::grpc::h2::testing {

using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

class H2BenchClient {
 public:
  // Connects to 127.0.0.1:port; `initial_window` is the stream window announced. Until
  // the server's SETTINGS have been read, up to `assumed_stream_limit` streams go out.
  explicit H2BenchClient(std::uint16_t port, std::int32_t initial_window = 65535,
                         std::uint32_t assumed_stream_limit = 100);
  // Connects to the Unix-domain socket at `unix_path`.
  explicit H2BenchClient(const std::string& unix_path, std::int32_t initial_window = 65535);
  ~H2BenchClient();
  H2BenchClient(const H2BenchClient&) = delete;
  H2BenchClient& operator=(const H2BenchClient&) = delete;

  // One unary call; its "grpc-status".
  std::string unary(const std::string& path, const std::string& framed_request);

  // Starts a call and returns its stream id without waiting for anything.
  std::int32_t open(const std::string& path, const std::string& framed_request,
                    const ExtraHeaders& extra = {});

  // Sends only the head of a call (no END_STREAM): the stream stays open until the server
  // ends or refuses it.
  std::int32_t open_unfinished(const std::string& path);

  // Reads and answers whatever arrives for `budget` (data is acknowledged as read), or
  // until the server closes the connection.
  void read_for(std::chrono::milliseconds budget);

  // Reads until the stream has closed (true) or `budget` has passed; its "grpc-status"
  // in `status`. False too when the connection ends first.
  bool wait_closed(std::int32_t stream_id, std::chrono::milliseconds budget,
                   std::string* status = nullptr);

  // Whether the server has closed the connection (seen by a read).
  bool connection_closed() const { return eof_; }

  // Of a stream that has closed: the RST_STREAM error code (0 for a normal end) and
  // the answer's ":status".
  std::uint32_t error_code(std::int32_t stream_id) const;
  std::string http_status(std::int32_t stream_id) const;

  // A setting as the server announced it (its default until read).
  std::uint32_t remote_setting(int id) const;

  std::uint64_t data_bytes() const { return data_bytes_; }

  struct StreamState;

 private:
  void start(std::int32_t initial_window, std::uint32_t assumed_stream_limit);
  void send_pending();
  bool read_once(int timeout_ms);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, StreamState*> streams_;
  std::uint64_t data_bytes_ = 0;
  bool eof_ = false;

  friend struct Callbacks;
};

}  // namespace tolv::grpc::h2::testing
