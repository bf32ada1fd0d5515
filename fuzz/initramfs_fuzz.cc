// The process moon's initramfs reader must survive any bytes (plain or
// gzip), and every entry it accepts must stay beneath the moon's root: no
// empty, "." or ".." component, no zero byte in a name or a link target.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vm-host/vzl/process/initramfs.h"

namespace vp = verdanook::vzl::process;

namespace {

bool stays_beneath(const std::string& parent, const std::string& name) {
  if (name.find('/') != std::string::npos || name == "." || name == "..") return false;
  if (parent.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t slash = parent.find('/', start);
    std::string_view part =
        std::string_view(parent).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = vp::read_initramfs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  for (const vp::InitramfsEntry& e : *entries) {
    if (e.name.empty()) {
      if (!e.parent.empty() || !S_ISDIR(e.mode)) std::abort();
      continue;
    }
    if (!stays_beneath(e.parent, e.name)) std::abort();
    if (e.parent.find('\0') != std::string::npos || e.name.find('\0') != std::string::npos) std::abort();
    if (S_ISLNK(e.mode) && (e.data.empty() || e.data.find('\0') != std::string::npos)) std::abort();
  }
  return 0;
}
