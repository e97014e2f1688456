#pragma once
// An operating-system error as the control endpoint reports it.

#include <string>
#include <system_error>

namespace boost::system {
class error_code;
}  // namespace boost::system

namespace tolv::grpc {

// An operating-system error: its code and its display text, "<message> (os error N)", or
// a text of our own where the refusal is ours rather than a failed system call.
struct OsError {
  std::error_code code;
  std::string text;

  [[nodiscard]] static OsError from_errno(int value);
  [[nodiscard]] static OsError with_text(std::errc code, std::string text);
};

// The OS error behind a failed socket operation; an error of another category keeps its
// own message.
[[nodiscard]] OsError os_error_of(const boost::system::error_code& ec);

}  // namespace tolv::grpc
