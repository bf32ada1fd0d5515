// The QEMU test guest's marker on the kernel command line.
//
// Programs that open AF_VSOCK sockets for tests run only inside the QEMU
// test guest, whose only vsock transport is the loopback one. Anywhere else
// (a development or CI machine) the vsock peer belongs to the machine's own
// host, so those programs refuse to start unless /proc/cmdline carries the
// marker, which only the test harness puts there.
#pragma once

#include <string_view>

namespace verdanook::common::test_guest {

inline constexpr std::string_view kMarker = "vzl.testguest=1";

// Whether `command_line` (space-separated words) holds `word` as one whole word.
bool has_word(std::string_view command_line, std::string_view word);

// Whether this kernel's /proc/cmdline holds `word`. An unreadable or
// oversized /proc/cmdline holds nothing.
bool kernel_command_line_has(std::string_view word);

// Whether this kernel's /proc/cmdline carries kMarker.
bool running_in_test_guest();

}  // namespace verdanook::common::test_guest
