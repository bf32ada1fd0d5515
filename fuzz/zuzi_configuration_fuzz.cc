// The moon configuration decoder and validate must survive any bytes, give
// the same answer every time, and never pass a path with a zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vm-host/zuzi_configuration.h"

namespace vh = verdanook::vm_host;

// Feeds the raw input to ZuziConfiguration::decode twice, then, only when decoding succeeds, to
// validate twice, aborting whenever the two runs differ in outcome or error message. A
// configuration that validates is checked further: the optional data disk path gets the same
// zero-byte check as the kernel and initramfs paths. With a network set, kernel_command_line must
// end in " verdanook.address=" plus the address, which may hold no space, tab, newline or zero
// byte; without one, it must equal command_line exactly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = vh::ZuziConfiguration::decode(text);
  auto again = vh::ZuziConfiguration::decode(text);
  if (decoded.has_value() != again.has_value()) std::abort();
  if (!decoded) {
    if (decoded.error().message() != again.error().message()) std::abort();
    return 0;
  }
  const auto first = decoded->validate();
  const auto second = decoded->validate();
  if (first.has_value() != second.has_value()) std::abort();
  if (!first && first.error().message() != second.error().message()) std::abort();
  if (first) {
    for (const std::string* path : {&decoded->kernel, &decoded->initramfs}) {
      if (path->find('\0') != std::string::npos) std::abort();
    }
    if (decoded->data_disk && decoded->data_disk->find('\0') != std::string::npos) std::abort();
    if (decoded->network) {
      const std::string line = decoded->kernel_command_line();
      if (!line.ends_with(" verdanook.address=" + decoded->network->address)) std::abort();
      if (decoded->network->address.find_first_of(std::string(" \t\n\0", 4)) != std::string::npos) std::abort();
    } else if (decoded->kernel_command_line() != decoded->command_line) {
      std::abort();
    }
  }
  return 0;
}
