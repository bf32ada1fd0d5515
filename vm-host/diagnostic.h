// The VM host's one output of its own: program diagnostic lines on standard
// error, "verdanook-vz: " + message + line feed, each written with a single
// write(2) so that lines never interleave. Standard output belongs to the
// moon's console.
//
// The process ends with _exit right after its last line: copy threads may
// still be running, and static destructors must not race them.
#pragma once

#include <string_view>

namespace verdanook::vm_host {

inline constexpr std::string_view kDiagnosticPrefix = "verdanook-vz: ";

// Writes one diagnostic line. Any thread; a failed write is ignored (there
// is nowhere else to say it).
void diagnostic(std::string_view message) noexcept;

// Writes the line, then ends the process with `status` at once.
[[noreturn]] void exit_with_diagnostic(int status, std::string_view message) noexcept;

}  // namespace verdanook::vm_host
