// Which accelerator a moon's QEMU runs under: KVM where it is seen to
// work, otherwise TCG.
//
// Seen, not assumed: on some hosts /dev/kvm opens and QEMU reports KVM
// enabled, yet the guest never gets past its boot loader. So the verdict
// comes from a probe: QEMU, confined like the moon's own and with the
// identity the moon's would have, boots the moon's kernel under KVM with
// its first serial port on a socket of ours, and KVM works when the
// kernel's first console line (kKernelStarted) arrives before a deadline.
// Then the probe's QEMU is killed and reaped.
//
// The verdict holds for the machine's boot: a small file in the user's
// cache directory keeps it with the boot's id. A file that is missing, of
// another boot, unreadable or not ours alone just means a new probe.
//
//   VZL_QEMU_ACCEL=kvm|tcg   forces one and skips the probe and the cache;
//                            any other value is an error at start
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vm-host/vzl/error.h"
#include "vm-host/vzl/qemu/qemu_arguments.h"
#include "vm-host/vzl/qemu/qemu_process.h"

namespace verdanook::vzl::qemu {

inline constexpr std::string_view kAcceleratorVariable = "VZL_QEMU_ACCEL";
// A KVM guest prints this within a second; the deadline is for a loaded
// machine starting QEMU.
inline constexpr std::chrono::seconds kProbeDeadline{30};
// The kernel proper's first line on its early console.
inline constexpr std::string_view kKernelStarted = "Linux version";
// The probe's guest needs only to decompress and start its kernel.
inline constexpr unsigned kProbeMemoryMiB = 256;
inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
// Under the user's cache directory ($XDG_CACHE_HOME, else ~/.cache).
inline constexpr std::string_view kCacheFolder = "verdanook";
inline constexpr std::string_view kCacheFile = "qemu-accelerator";
// A verdict file is one short line; anything longer is not one.
inline constexpr size_t kCacheFileLimit = 128;

// What VZL_QEMU_ACCEL (`value`, nullptr when unset) asks for: an
// accelerator, nullopt for "probe" (unset or empty), or an error naming
// the values it takes.
Result<std::optional<Accelerator>> acceleratorOverride(const char* value);

struct KvmProbe {
  std::string program;                   // QEMU, as findProgram gives it
  int kernel = -1;                       // the moon's kernel, readable by `identity`; not owned
  std::optional<QemuIdentity> identity;  // as the moon's QEMU would run under KVM
  std::chrono::milliseconds deadline = kProbeDeadline;
};

// The probe's QEMU command line, the kernel on descriptor `kernel` and the
// serial console on the socket `console` (without the program name).
std::vector<std::string> probeArguments(int kernel, int console);

// kvm when the kernel starts before the deadline; tcg when QEMU cannot be
// started, ends first, or the deadline passes. Blocks for up to the
// deadline: call it off the main queue. Its QEMU dies with the calling
// thread, and is reaped before this returns.
Accelerator probeKvm(const KvmProbe& probe);

// Where a verdict is kept, and the boot it is for.
struct VerdictCache {
  std::string path;
  std::string bootId;
};

// The cache of this user on this boot: the file under the user's cache
// directory, whose folder is made (0700) when missing. nullopt when there
// is no home, the folder is not ours alone, or the boot has no id.
std::optional<VerdictCache> userVerdictCache();

// The verdict kept at cache.path for cache.bootId, or nullopt when the
// file is missing, for another boot, malformed, not a regular file, not
// owned by us or writable by others.
std::optional<Accelerator> readVerdict(const VerdictCache& cache);
// Replaces the file at once (a new file renamed over it).
std::expected<void, common::IoError> writeVerdict(const VerdictCache& cache, Accelerator accelerator);

// The kept verdict, else a probe's, then kept.
Accelerator chooseAccelerator(const KvmProbe& probe, const std::optional<VerdictCache>& cache);

}  // namespace verdanook::vzl::qemu
