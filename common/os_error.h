// Operating-system error values and their one text form.
//
// Every failure of a system call is carried as an IoError and shown as
// "<strerror text> (os error N)", optionally followed by " at path " and the
// quoted path of the file or directory it concerns. Errors the
// code makes itself carry their own text instead of an errno.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace verdanook::common {

// "<strerror text> (os error N)". Thread-safe.
std::string os_error_text(int code);

// The system's description of a signal ("Terminated", "Killed"), or
// "Signal N" for a number it does not know. Thread-safe, unlike strsignal.
std::string signal_description(int signal);

struct IoError {
  int code = 0;                     // errno; 0 when `text` is our own message
  std::string text;                 // own message when code == 0
  std::optional<std::string> path;  // the path the failure concerns, when shown

  static IoError from_errno(int code) { return IoError{code, {}, std::nullopt}; }
  static IoError at_path(int code, std::string path) { return IoError{code, {}, std::move(path)}; }
  static IoError own(std::string text) { return IoError{0, std::move(text), std::nullopt}; }
  // The errno of the last failed call.
  static IoError last();

  // The text users see. Defined in the text layer (verdanook_common_text),
  // since a path is shown quoted: whoever shows an IoError links that layer.
  std::string message() const;
};

// The errno `code` (or that of the last failed call) as a failed result.
inline std::unexpected<IoError> os_failure(int code) { return std::unexpected(IoError::from_errno(code)); }
inline std::unexpected<IoError> last_os_failure() { return std::unexpected(IoError::last()); }

}  // namespace verdanook::common
