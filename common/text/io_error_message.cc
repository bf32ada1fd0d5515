// IoError's text lives beside the quoting it needs, so that the base library
// links no ICU.
#include "common/os_error.h"
#include "common/text/quote.h"

namespace verdanook::common {

std::string IoError::message() const {
  std::string out = code != 0 ? os_error_text(code) : text;
  if (path) {
    out += " at path ";
    out += quote_path(*path);
  }
  return out;
}

}  // namespace verdanook::common
