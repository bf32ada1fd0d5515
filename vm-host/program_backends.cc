/*
 * Adds no backends to vzl's shipped ones: the span is empty.
 */
#include "vm-host/program_backends.h"

namespace verdanook::vm_host {

std::span<const vzl::BackendRow> program_backends() { return {}; }

}  // namespace verdanook::vm_host
