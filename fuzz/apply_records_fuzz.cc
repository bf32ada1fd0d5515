// The apply request and the journal readers. A journal that reads must be
// written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/apply.h"

namespace ws = verdanook::workspace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ws::parse_apply_request(text);
  auto journal = ws::parse_journal(text);
  if (!journal) return 0;
  auto written = ws::journal_json(*journal);
  if (!written) return 0;  // a path that is not UTF-8 cannot come from JSON, but stay lenient
  auto again = ws::parse_journal(*written);
  if (!again || !(*again == *journal)) std::abort();
  return 0;
}
