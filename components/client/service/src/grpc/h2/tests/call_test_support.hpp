#pragma once
// Helpers for driving the call glue without a connection: a scripted request body, a
// runner for awaitables, and the answer read back the way the facility pulls it.

#include <cstdint>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "grpc/h2/grpc_status.hpp"
#include "grpc/h2/http_message.hpp"

namespace tolv::grpc::h2::testing {

inline std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// One length-prefixed message.
inline std::string frame(std::string_view payload, std::uint8_t flag = 0) {
  std::string out;
  out.push_back(static_cast<char>(flag));
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

// A request body that hands out its script, then the end. Reading past a script that
// was given no end is a fault of the reader: it then gets status 15.
class ScriptedBody final : public RequestBody {
 public:
  explicit ScriptedBody(std::vector<BodyChunk> script, int* reads = nullptr)
      : script_(script.begin(), script.end()), reads_(reads) {}

  boost::asio::awaitable<BodyChunk> next() override {
    if (reads_ != nullptr) ++*reads_;
    if (script_.empty()) {
      co_return BodyFailure{Status(StatusCode::kDataLoss, "read past the script")};
    }
    BodyChunk chunk = std::move(script_.front());
    script_.pop_front();
    co_return chunk;
  }

 private:
  std::deque<BodyChunk> script_;
  int* reads_;
};

// Data chunks then the end (with trailers).
inline std::vector<BodyChunk> chunks(std::vector<std::string> parts, Metadata trailers = {}) {
  std::vector<BodyChunk> out;
  for (auto& p : parts) out.emplace_back(BodyData{bytes(p)});
  out.emplace_back(BodyEnd{std::move(trailers)});
  return out;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto result = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return result.get();
}

// An answer as the peer would see it, pulled until its end. A body that stays pending
// is recorded as such (the stream would wait there).
struct Answer {
  int status = 0;
  Metadata headers;
  bool has_body = false;
  std::vector<std::string> chunks;  // data as handed over, one entry per pull
  std::string body;                 // all data
  std::optional<Metadata> trailers;
  bool ended_pending = false;
};

inline Answer read_answer(HttpResponse response, int max_pulls = 1000) {
  Answer a;
  a.status = response.status;
  a.headers = response.headers;
  if (!response.body) return a;
  a.has_body = true;
  for (int i = 0; i < max_pulls; ++i) {
    BodyPull pull = response.body->pull();
    if (auto* d = std::get_if<PullData>(&pull)) {
      std::string chunk(d->bytes.begin(), d->bytes.end());
      a.body += chunk;
      a.chunks.push_back(std::move(chunk));
    } else if (auto* t = std::get_if<PullTrailers>(&pull)) {
      a.trailers = t->fields;
      return a;
    } else if (std::holds_alternative<PullEnd>(pull)) {
      return a;
    } else {
      a.ended_pending = true;
      return a;
    }
  }
  return a;
}

inline std::optional<std::string> field(const Metadata& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace tolv::grpc::h2::testing
