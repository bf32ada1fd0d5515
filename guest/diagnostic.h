// Diagnostic lines on standard error.
#pragma once

#include <string>
#include <string_view>

#include "common/os_error.h"

namespace verdanook::guest {

// Writes prefix + message + "\n" with one write(2), so lines of different
// threads never interleave. Errors are ignored: there is nowhere to report
// them. Thread-safe.
void print_line(std::string_view prefix, std::string_view message);

// The text of an error: the system's "<text> (os error N)" or our own
// message. (IoError::message would also quote a path; the guest's
// errors carry none, and its static build leaves the quoting out.)
std::string error_text(const common::IoError& error);

}  // namespace verdanook::guest
