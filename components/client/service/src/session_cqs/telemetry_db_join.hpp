#pragma once

// Where this branch meets the telemetry-database branch, which brings
// `game_key` (beside score_probe_features in probe_cqs) and the `cqs_windows`
// list of the session report's outcome record. Until the two meet, this file
// stands in for both; at the join it goes, and its users include probe_cqs.hpp
// and read the record's own field.

#include <string>
#include <string_view>
#include <vector>

#include "corvan_client_session_telemetry_v1.pb.h"

namespace tolv::session_cqs {

// The short key of a game or process name: "cs2" for any name containing it,
// else the name's last path component without ".exe", lower case; "unknown"
// when nothing remains.
std::string game_key(std::string_view name);

// The outcome record's per-window CQS records.
struct OutcomeRecordCqsWindows {
  std::vector<::tolv::api::v1::SessionCqsWindow> cqs_windows;
};

}  // namespace tolv::session_cqs
