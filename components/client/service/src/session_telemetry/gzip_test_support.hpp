/*
 * Inflates a gzip test body, doubling the output buffer until zlib reports the end of the stream;
 * a bad init or a missing stream end is recorded as a gtest failure.
 */
#pragma once
// Tests only: the bytes of one gzip stream, as an analytics upload sends it.

#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

namespace tolv::session_telemetry::test {

inline std::string gunzip(const std::string& body) {
  z_stream stream{};
  // Window bits 15 + 16 make zlib read only a gzip header and trailer, not a bare zlib stream.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  std::size_t used = 0;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  int result = Z_OK;
  while (result == Z_OK) {
    if (used == out.size()) out.resize(out.size() * 2);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(out.size() - used);
    result = inflate(&stream, Z_NO_FLUSH);
    used = out.size() - stream.avail_out;
  }
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&stream);
  out.resize(used);
  return out;
}

}  // namespace tolv::session_telemetry::test
