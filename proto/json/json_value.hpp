#pragma once
// Decoding a document into a tree of JSON values, under the mapping's reader rules.

#include <expected>
#include <string_view>

#include <boost/json/value.hpp>

#include "proto/json/json_error.hpp"

namespace tolv::proto_json {

// One value of any kind, then only whitespace. Integers that fit become int64 (or uint64
// above its range), other numbers double; a member name given twice keeps its later value.
// The tree is allocated from `storage`; a resource that refuses by throwing bounds it.
[[nodiscard]] std::expected<boost::json::value, JsonError> decode_json_value(
    std::string_view document, boost::json::storage_ptr storage = {});

}  // namespace tolv::proto_json
