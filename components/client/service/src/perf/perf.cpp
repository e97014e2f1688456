/*
 * Turns the two hot-path latency recorders into a session report: `record_hot_path_latency` clamps
 * each sample into the fixed bounds and counts samples over the top per direction, and
 * `write_perf_report` drains both recorders and writes four files into the session directory. The
 * report's files are written in order: an interval log with one entry per direction, a percentile
 * text file per direction, and `meta.json` last. `meta.json` holds the run's times, the
 * `SessionInfo` fields and a short summary of each direction. Each write returns the first failure
 * as a `PerfReportError` and stops there.
 */
#include "perf/perf.hpp"

#include <limits>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "client/measurement/hdr_log.hpp"
#include "platform/own_file.hpp"
#include "util/utf8.hpp"

namespace tolv::perf {

namespace {

namespace fs = std::filesystem;

// Shared stem of the interval log and the two percentile files; `meta.json` has a fixed name of
// its own.
constexpr std::string_view kBaseName = "client_packet_latency";

// The histogram stores clamped samples as the highest bound, so the clamped count is passed in
// separately. p90 and p99999 reach only the returned report, because `summary_json` does not write
// them.
DirectionSummary summarize(const measurement::HdrHistogram& h, std::uint64_t clamped_high) {
  return DirectionSummary{h.total_count(),
                          h.value_at_quantile(0.5),
                          h.value_at_quantile(0.9),
                          h.value_at_quantile(0.99),
                          h.value_at_quantile(0.999),
                          h.value_at_quantile(0.9999),
                          h.value_at_quantile(0.99999),
                          h.max(),
                          clamped_high};
}

// Whole milliseconds since the epoch; any finer part is truncated.
std::int64_t unix_ms(state::WallInstant t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The last component of the session directory as text; "unknown" when there
// is none or it is not UTF-8.
std::string session_id_of(const fs::path& dir) {
  // A path with a trailing separator has an empty filename, so its parent's name is used instead:
  // "a/named/" gives "named".
  fs::path name = dir.filename();
  if (name.empty()) name = dir.parent_path().filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !util::is_valid_utf8(text)) return "unknown";
  return text;
}

// Writes the game as text for `meta.json`: 0 and 1 have their own names, and every other value
// gives "p".
std::string game_name(std::uint32_t game) {
  switch (game) {
    case 0: return "cs2";
    case 1: return "fake";
    default: return "p";
  }
}

// Keys carry the `_ns` unit because every quantile comes from a histogram recorded in nanoseconds.
boost::json::object summary_json(const DirectionSummary& s) {
  boost::json::object o;
  o["n"] = s.count;
  o["p50_ns"] = s.p50;
  o["p99_ns"] = s.p99;
  o["p999_ns"] = s.p999;
  o["p9999_ns"] = s.p9999;
  o["max_ns"] = s.max;
  o["clamped_high"] = s.clamped_high;
  return o;
}

// The message is the step and its path, then the error text, so a caller can see which path
// failed.
std::unexpected<PerfReportError> io_error(std::string what, const std::string& detail) {
  return std::unexpected(PerfReportError{what + ": " + detail});
}

}  // namespace

// `started` and `started_wall` read `clock` in the initializer list, so `clock` must stay declared
// before them in the class.
HotPathLatencyStats::HotPathLatencyStats(std::shared_ptr<const state::StateClock> c)
    : clock(std::move(c)), started(clock->now()), started_wall(clock->wall_now()) {}

HotPathLatencyStats new_hot_path_histograms(std::shared_ptr<const state::StateClock> clock) {
  return HotPathLatencyStats(std::move(clock));
}

// Picks the recorder and clamp counter of the direction, then takes one of three cases. Over 1 s
// (for example 2 s), the sample is recorded as 1,000,000,000 ns and the counter goes up. Exactly 1
// s is recorded as it is. Zero or negative is recorded as 10 ns. The counter stops at its maximum
// instead of wrapping.
void record_hot_path_latency(HotPathLatencyStats& stats, HotPathDirection direction, std::chrono::nanoseconds elapsed) {
  measurement::HdrRecorder& recorder = direction == HotPathDirection::Outbound ? stats.outbound : stats.returned;
  std::uint64_t& clamped = direction == HotPathDirection::Outbound ? stats.outbound_clamped_high : stats.return_clamped_high;
  const auto ns = elapsed.count();
  if (ns > static_cast<std::int64_t>(kHotPathHighestNs)) {
    recorder.record(kHotPathHighestNs);
    if (clamped != std::numeric_limits<std::uint64_t>::max()) ++clamped;
  } else if (ns <= 0) {
    recorder.record(kHotPathLowestNs);
  } else {
    recorder.record(static_cast<std::uint64_t>(ns));
  }
}

std::expected<HotPathReport, PerfReportError> write_perf_report(HotPathLatencyStats& stats,
                                                                const fs::path& session_dir,
                                                                const SessionInfo& info) {
  // Both histograms are taken before the end instant is read, so the report's duration covers
  // every sample it holds.
  const measurement::HdrHistogram outbound = stats.outbound.drain();
  const measurement::HdrHistogram returned = stats.returned.drain();

  const state::WallInstant now_wall = stats.clock->wall_now();
  HotPathReport report;
  // A wall clock set back during the run gives 0.
  if (now_wall > stats.started_wall) {
    report.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now_wall - stats.started_wall).count());
  }
  report.outbound = summarize(outbound, stats.outbound_clamped_high);
  report.returned = summarize(returned, stats.return_clamped_high);

  // The directory is created before any file is written; the error message names the path.
  if (auto ec = platform::create_private_directories(session_dir)) {
    return io_error("create session directory " + session_dir.string(), ec.message());
  }

  // Both entries share one run length, taken once.
  const double run_s = std::chrono::duration<double>(stats.clock->now() - stats.started).count();
  // A start of 1,700,000,000,250 ms becomes 1700000000.250 s.
  const double start_s = static_cast<double>(unix_ms(stats.started_wall)) / 1000.0;
  measurement::HdrIntervalLogWriter log;
  log.comment(fmt::format("tolv-service hot-path latency, unit=ns, bounds=({},{},{})", kHotPathLowestNs,
                          kHotPathHighestNs, kHotPathDigits));
  // Start and base time are equal, so each entry begins at offset 0.0 and spans `run_s` seconds.
  log.start_time(start_s);
  log.base_time(start_s);
  // The outbound entry is written before the return entry, under the tags "outbound" and "return".
  for (const auto& [tag, histogram] : {std::pair<std::string_view, const measurement::HdrHistogram*>{"outbound", &outbound},
                                       {"return", &returned}}) {
    if (auto entry = log.entry(tag, 0.0, run_s, *histogram); !entry) {
      return io_error("write hot-path latency log", entry.error());
    }
  }
  const std::string base(kBaseName);
  // The log is written first and `meta.json` last, so a run that has a `meta.json` also has the
  // other three files.
  if (auto written = measurement::replace_report_file(session_dir / (base + ".hlog"), log.text()); !written) {
    return std::unexpected(PerfReportError{written.error().display()});
  }
  if (auto written = measurement::write_hdr_percentile_report(session_dir / (base + "_out.txt"), outbound); !written) {
    return std::unexpected(PerfReportError{written.error().display()});
  }
  if (auto written = measurement::write_hdr_percentile_report(session_dir / (base + "_ret.txt"), returned); !written) {
    return std::unexpected(PerfReportError{written.error().display()});
  }

  boost::json::object meta;
  meta["session_id"] = session_id_of(session_dir);
  meta["started_at_ms"] = unix_ms(stats.started_wall);
  meta["ended_at_ms"] = unix_ms(now_wall);
  meta["duration_ms"] = report.duration_ms;
  // Written as 16 upper-case hex digits with leading zeros: 0xAB12 becomes "000000000000AB12".
  meta["client_id"] = fmt::format("{:016X}", info.client_instance_id);
  meta["profile_id"] = info.game;
  meta["game"] = game_name(info.game);
  meta["client_version"] = info.client_version;
  meta["git_sha"] = info.git_sha;
  meta["git_branch"] = info.git_branch;
  meta["git_dirty"] = info.git_dirty;
  // A missing note is written as JSON null instead of leaving the key out.
  if (info.notes) {
    meta["notes"] = *info.notes;
  } else {
    meta["notes"] = nullptr;
  }
  boost::json::object summary;
  summary["outbound"] = summary_json(report.outbound);
  summary["return"] = summary_json(report.returned);
  meta["summary"] = std::move(summary);
  meta["packet_relay_mode"] = info.packet_relay_mode;
  meta["hdr_low_ns"] = kHotPathLowestNs;
  meta["hdr_high_ns"] = kHotPathHighestNs;
  meta["hdr_sigfig"] = static_cast<unsigned>(kHotPathDigits);
  // The file ends with a newline after the single JSON line.
  if (auto written = measurement::replace_report_file(session_dir / "meta.json", boost::json::serialize(meta) + "\n");
      !written) {
    return std::unexpected(PerfReportError{written.error().display()});
  }
  return report;
}

}  // namespace tolv::perf
