#include "common/os_error.h"

#include <cerrno>
#include <cstring>

#include "common/quote.h"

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

IoError IoError::last() { return from_errno(errno); }

std::string IoError::message() const {
  std::string out = code != 0 ? os_error_text(code) : text;
  if (path) {
    out += " at path ";
    out += quote_path(*path);
  }
  return out;
}

}  // namespace verdanook::common
