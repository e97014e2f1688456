/*
 * Turns a gRPC Status into the HTTP/2 header fields that end a call. status_fields copies the
 * status's own metadata in order, minus the reserved names. It then appends grpc-status as a
 * decimal code, and a percent-encoded grpc-message and an unpadded base64 grpc-status-details-bin,
 * the last two only when they are not empty. trailers_only_fields puts the gRPC content-type in
 * front of that same list. The encoders keep no state.
 */
#include "grpc/h2/grpc_status.hpp"

#include "util/hex.hpp"

namespace tolv::grpc::h2 {

namespace {

bool needs_escape(unsigned char c) {
  // Controls below 0x20, DEL and every byte from 0x80 up are escaped, so multi-byte UTF-8 is
  // encoded byte by byte: "ü" (C3 BC) becomes "%C3%BC".
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '`':
    case '#':
    case '%':
    case '<':
    case '>':
    case '?':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_reserved_header(std::string_view name) {
  return name == "te" || name == "content-type" || name == "grpc-message" ||
         name == "grpc-message-type" || name == "grpc-status";
}

std::string percent_encode_message(std::string_view message) {
  std::string out;
  // The input size is only a lower bound, because each escaped byte takes three characters.
  out.reserve(message.size());
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      out.push_back('%');
      // Each escaped byte becomes '%' plus two upper-case hex digits: a blank gives "%20".
      util::append_hex_byte(out, c, util::HexCase::kUpper);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string base64_unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Without padding the length is ceil(4n/3). For n = 4, (16 + 2) / 3 = 6 characters: four for the
  // full group and two for the leftover byte.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit value, read out as four 6-bit alphabet indices, high bits first.
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters ("f" → "Zg") and two give three ("fo" → "Zm8"). No '='
  // is appended.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

Metadata status_fields(const Status& status) {
  Metadata out;
  out.reserve(status.metadata.size() + 3);
  for (const auto& [name, value] : status.metadata) {
    // Reserved names would clash with the fields computed below, so they are dropped. Other names,
    // repeats included, keep their order.
    if (!is_reserved_header(name)) out.emplace_back(name, value);
  }
  // The enum's numeric value is used, so kUnimplemented gives "12".
  out.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) {
    out.emplace_back("grpc-message", percent_encode_message(status.message));
  }
  if (!status.details.empty()) {
    out.emplace_back("grpc-status-details-bin", base64_unpadded(status.details));
  }
  return out;
}

Metadata trailers_only_fields(const Status& status) {
  Metadata out;
  out.emplace_back("content-type", std::string(kGrpcContentType));
  Metadata rest = status_fields(status);
  // Move iterators take the strings out of the temporary list instead of copying them.
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

}  // namespace tolv::grpc::h2
