#pragma once
// The pieces of an error report in the Sentry protocol: the DSN, the event JSON of a
// client-core failure or a crash, the scrubbing every event passes before it leaves
// the process, and the envelope that carries it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace tolv::error_monitoring {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // as the URL writes it ("[::1]" for IPv6)
  std::optional<std::uint16_t> port;
  std::string path;  // before the project id, without a trailing "/"
  std::string project_id;
};

// "<scheme>://<key>@<host>[:<port>][/<path>]/<project>", or none.
[[nodiscard]] std::optional<Dsn> parse_dsn(std::string_view text);
// "<origin><path>/api/<project>/envelope/".
[[nodiscard]] std::string envelope_url(const Dsn& dsn);
[[nodiscard]] std::string auth_header(const Dsn& dsn);

struct StackFrame {
  std::uint64_t instruction_addr = 0;
  std::string function;  // empty when unknown
  friend bool operator==(const StackFrame&, const StackFrame&) = default;
};

// A module (the program or a shared library) as the process that ran it had it loaded,
// so that a symbol server can resolve the frames' addresses in it.
struct DebugImage {
  std::string code_file;
  std::vector<std::uint8_t> build_id;  // empty when the module has none
  std::uint64_t image_addr = 0;
  std::uint64_t image_size = 0;
  std::uint64_t image_vmaddr = 0;  // the address its headers give image_addr
  friend bool operator==(const DebugImage&, const DebugImage&) = default;
};

// The most frames an event carries: the innermost ones.
inline constexpr std::size_t kMaxStackFrames = 128;

// Frames innermost first, and the modules they lie in.
struct Stack {
  std::vector<StackFrame> frames;
  std::vector<DebugImage> images;
  friend bool operator==(const Stack&, const Stack&) = default;
};

// The calling thread's stack.
[[nodiscard]] Stack current_stack();

struct EventFacts {
  std::string level;  // "error" or "fatal"
  std::string message;
  std::vector<std::string> fingerprint;
  std::vector<std::pair<std::string, std::string>> tags;
  std::string exception_type;
  std::optional<std::string> exception_value;
  Stack stack;
};

// An ELF build id as the protocol names it: the code id is its hex text, the debug id
// the GUID its first 16 bytes (zero-padded) read as on a little-endian machine.
[[nodiscard]] std::string elf_code_id(std::span<const std::uint8_t> build_id);
[[nodiscard]] std::string elf_debug_id(std::span<const std::uint8_t> build_id);

// A module's file name alone ("libc.so.6"), after its last "/" or "\\".
[[nodiscard]] std::string_view module_file_name(std::string_view path);

// A new event: a fresh id, the time, "native", the release and environment "prod"; the
// stack's images go in its debug_meta, each named by its module's file name.
[[nodiscard]] boost::json::object build_event(const EventFacts& facts, std::string_view release);

// What leaves the process: no request, server, user, breadcrumbs or extra data,
// message texts and exception values redacted, no frame variables, images named by their
// redacted file names, and every string valid UTF-8 (bytes that are not become U+FFFD).
[[nodiscard]] boost::json::object scrub_crash_event(boost::json::object event);

// The envelope of one event.
[[nodiscard]] std::string event_envelope(const boost::json::object& event);

}  // namespace tolv::error_monitoring
