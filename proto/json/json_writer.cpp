/*
 * Produces compact JSON text directly into a caller-owned string: free functions escape strings
 * and format floating-point numbers, and JsonWriter keeps one has-items flag per open container so
 * that element and member can place the commas. Containers must be opened and closed in matching
 * order, and each value inside a container must be preceded by element or member, since
 * begin_object, begin_array and the value writers write no comma themselves.
 */
#include "proto/json/json_writer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "proto/json/json_float.hpp"
#include "util/hex.hpp"

namespace tolv::proto_json {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // plain marks the start of the run of bytes not yet copied, so runs that need no escape are
  // appended in one piece; e.g. for ab followed by a newline, "ab" is copied and then \n is
  // written.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes at or above 0x20 other than quote and backslash, including every non-ASCII byte, pass
    // through unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        util::append_hex_byte(out, c);
    }
  }
  // Copies the run after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text.substr(plain));
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest_double(out, value);
}

void append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest_float(out, value);
}

void JsonWriter::begin_object() {
  out_.push_back('{');
  has_items_.push_back(false);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  has_items_.pop_back();
}

void JsonWriter::begin_array() {
  out_.push_back('[');
  has_items_.push_back(false);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  has_items_.pop_back();
}

void JsonWriter::member(std::string_view name) {
  element();
  append_json_string(out_, name);
  out_.push_back(':');
}

void JsonWriter::element() {
  if (!has_items_.empty()) {
    // Outside any container no comma is ever written; the first item of a container only flips its
    // flag so the next one gets the comma.
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
}

void JsonWriter::unsigned_number(std::uint64_t value) {
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::signed_number(std::int64_t value) {
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::unsigned_string(std::uint64_t value) {
  fmt::format_to(std::back_inserter(out_), "\"{}\"", value);
}

void JsonWriter::signed_string(std::int64_t value) {
  fmt::format_to(std::back_inserter(out_), "\"{}\"", value);
}

}  // namespace tolv::proto_json
