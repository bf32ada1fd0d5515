#include "common/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace verdanook::common {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r: the text may be a static string rather than the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(code);
  out += ")";
  return out;
}

std::string signal_description(int signal) {
  // sigdescr_np returns a constant string and touches no shared buffer.
  if (const char* text = sigdescr_np(signal)) return text;
  return "Signal " + std::to_string(signal);
}

IoError IoError::last() { return from_errno(errno); }

}  // namespace verdanook::common
