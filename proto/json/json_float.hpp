#pragma once
// Number text of the JSON writer: the shortest decimal that reads back to the same value.

#include <string>

namespace tolv::proto_json {

// Shortest text that reads back to the same double, with ".0" on whole values and an
// exponent for very large and very small magnitudes ("1e16", "1.5e-7").
void append_shortest_double(std::string& out, double value);
void append_shortest_float(std::string& out, float value);

}  // namespace tolv::proto_json
