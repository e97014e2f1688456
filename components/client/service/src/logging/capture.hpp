#pragma once
// Test hook: records the events emitted while it is alive, whatever logger is
// installed, so tests of any module can assert on level, target, message and fields.
//
//   logging::CaptureSink capture;
//   do_work();
//   auto events = capture.find("core runtime started");

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace tolv::logging {

struct CapturedField {
  std::string name;
  std::string text;  // as `field_display` shows it; credentials are "[redacted]"
  FieldValue::Kind kind;
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;
  std::string line;  // the line as the file layer writes it

  [[nodiscard]] std::optional<std::string> field(std::string_view name) const;
};

class CaptureSink {
 public:
  // Records events of every target at `max` and above.
  explicit CaptureSink(Level max = Level::kTrace);
  explicit CaptureSink(Filter filter);
  ~CaptureSink();

  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  [[nodiscard]] std::vector<CapturedEvent> events() const;
  [[nodiscard]] std::vector<CapturedEvent> find(std::string_view message) const;
  [[nodiscard]] bool contains(std::string_view message) const;
  void clear();

 private:
  friend struct CaptureAccess;
  Filter filter_;
  std::vector<CapturedEvent> events_;  // guarded by the registry lock
};

}  // namespace tolv::logging
