/*
 * Resolves a backend by name. The shipped table is searched first, then any rows the caller
 * passes, and the first row whose name matches makes a new backend. When nothing matches, the
 * error lists every known name, shipped ones first, in table order. backendFromEnvironment reads
 * VZL_BACKEND and, when it is unset or empty, uses qemu if its program is found, else process.
 */
#include "vm-host/vzl/backend.h"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "vm-host/vzl/process/process_backend.h"
#include "vm-host/vzl/qemu/qemu_arguments.h"
#include "vm-host/vzl/qemu/qemu_backend.h"
#include "vm-host/vzl/qemu/qemu_process.h"

namespace verdanook::vzl {

namespace {

// Every backend the shipped program has, by the name VZL_BACKEND gives it.
constexpr std::array kBackends{
    BackendRow{"process", [] { return std::shared_ptr<Backend>(std::make_shared<process::ProcessBackend>()); }},
    BackendRow{"qemu", [] { return std::shared_ptr<Backend>(std::make_shared<qemu::QemuBackend>()); }},
};

}  // namespace

std::string_view defaultBackendName() {
  // A virtual machine is the stronger boundary; the process moon shares
  // the host's kernel.
  return qemu::findProgram(qemu::kQemuProgram) ? "qemu" : "process";
}

Result<std::shared_ptr<Backend>> backendNamed(std::string_view name, std::span<const BackendRow> more) {
  // Shipped rows are searched before `more`, so a test row with a shipped name never wins. A name
  // repeated within one list resolves to its first row.
  for (std::span<const BackendRow> rows : {std::span<const BackendRow>(kBackends), more}) {
    for (const BackendRow& row : rows) {
      if (row.name == name) return row.make();
    }
  }
  std::string known;
  for (std::span<const BackendRow> rows : {std::span<const BackendRow>(kBackends), more}) {
    for (const BackendRow& row : rows) {
      // The separator goes only between names: rows process, qemu and fake give "process, qemu,
      // fake".
      known += known.empty() ? "" : ", ";
      known += row.name;
    }
  }
  return std::unexpected(Error("unknown " + std::string(kBackendVariable) + " \"" + std::string(name) +
                               "\" (this build has: " + known + ")"));
}

Result<std::shared_ptr<Backend>> backendFromEnvironment(std::span<const BackendRow> more) {
  // getenv needs a NUL-terminated name, so the string_view is copied into a string first.
  const char* value = std::getenv(std::string(kBackendVariable).c_str());
  if (value == nullptr || value[0] == '\0') return backendNamed(defaultBackendName(), more);
  return backendNamed(value, more);
}

}  // namespace verdanook::vzl
