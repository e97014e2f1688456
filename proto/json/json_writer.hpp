#pragma once
// Compact JSON output of the protobuf JSON mapping, appended to a caller's byte buffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::proto_json {

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as
// \u00xx (lowercase hex), everything else (solidus and non-ASCII included) unchanged.
void append_json_string(std::string& out, std::string_view text);

// Appends a double in its shortest form that reads back ("2.0", "1.5e300"); NaN and the
// infinities as null.
void append_json_double(std::string& out, double value);
void append_json_float(std::string& out, float value);

// Writes objects and arrays with the commas between their items.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  [[nodiscard]] std::string& buffer() { return out_; }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts the next member of the open object: comma if needed, name, colon.
  void member(std::string_view name);
  // Starts the next element of the open array: comma if needed.
  void element();

  void string(std::string_view text) { append_json_string(out_, text); }
  void raw(std::string_view text) { out_.append(text); }
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void null() { out_.append("null"); }
  void unsigned_number(std::uint64_t value);
  void signed_number(std::int64_t value);
  // 64-bit integers travel as decimal strings.
  void unsigned_string(std::uint64_t value);
  void signed_string(std::int64_t value);
  void double_number(double value) { append_json_double(out_, value); }

 private:
  std::string& out_;
  std::vector<bool> has_items_;  // one per open object or array
};

}  // namespace tolv::proto_json
