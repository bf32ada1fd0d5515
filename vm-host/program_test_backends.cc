/*
 * Returns vzl::fake::kTestBackends as the backends this build adds to vzl's shipped ones.
 */
#include "vm-host/program_backends.h"
#include "vm-host/vzl/fake/fake_backend.h"

namespace verdanook::vm_host {

std::span<const vzl::BackendRow> program_backends() { return vzl::fake::kTestBackends; }

}  // namespace verdanook::vm_host
