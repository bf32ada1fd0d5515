// The backends a build of verdanook-vz adds to vzl's shipped ones. The
// shipped program links program_backends.cc (none); its test build,
// verdanook-vz-test-backends, links program_test_backends.cc (the scripted
// fake, for the program's own tests). Neither is in the library.
#pragma once

#include <span>

#include "vm-host/vzl/backend.h"

namespace verdanook::vm_host {

std::span<const vzl::BackendRow> program_backends();

}  // namespace verdanook::vm_host
