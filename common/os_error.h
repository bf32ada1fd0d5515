// Operating-system error values and their one text form.
//
// Every failure of a system call is carried as an IoError and shown as
// "<strerror text> (os error N)", optionally followed by " at path " and the
// quoted path of the temporary file or directory it concerns. Errors the
// code makes itself carry their own text instead of an errno.
#pragma once

#include <optional>
#include <string>

namespace verdanook::common {

// "<strerror text> (os error N)". Thread-safe.
std::string os_error_text(int code);

struct IoError {
  int code = 0;                     // errno; 0 when `text` is our own message
  std::string text;                 // own message when code == 0
  std::optional<std::string> path;  // temporary path the failure concerns

  static IoError from_errno(int code) { return IoError{code, {}, std::nullopt}; }
  static IoError at_path(int code, std::string path) { return IoError{code, {}, std::move(path)}; }
  static IoError own(std::string text) { return IoError{0, std::move(text), std::nullopt}; }
  // The errno of the last failed call.
  static IoError last();

  // The text users see.
  std::string message() const;
};

}  // namespace verdanook::common
