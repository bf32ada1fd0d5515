#!/usr/bin/env bash
# How long the qemu backend takes to boot the QEMU test guest through
# verdanook-vz: from vz's start to the guest's console prompt ("moon:
# ready", init reached with its modules loaded), and a whole smoke run
# (boot, a command and a disk read on the console, power-off, vz's end).
# Software emulation only (TCG), so the figures move with the machine's
# load, printed beside them. Run by hand, never by the tests.
#
#   bench/run_qemu_boot.sh
#
# Environment:
#   RUNS=3               boots
#   BUILD_DIR=dir        build directory (default build/default)
#   CPUS=2 MEMORY_MIB=256  the guest's size
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
build=${BUILD_DIR:-$root/build/default}
cpus=${CPUS:-2}
memory=${MEMORY_MIB:-256}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_require run_qemu_boot cmake qemu-system-x86_64 python3
bench_scratch

bench_build verdanook-vz guest-image
vz=$build/vm-host/verdanook-vz
image=$build/guest-image
if [[ -f $image/unavailable ]]; then cat "$image/unavailable" >&2; exit 1; fi
[[ -f $image/vmlinuz && -f $image/initramfs.cpio ]] || { echo "run_qemu_boot: no guest image in $image (build guest-image)" >&2; exit 1; }

python3 - "$vz" "$image" "$work" "$runs" "$cpus" "$memory" <<'PY'
import json, os, select, statistics, subprocess, sys, time
vz, image, work, runs, cpus, memory = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
disk = os.path.join(work, "disk.img")
with open(disk, "wb") as f:
    f.truncate(1 << 20)
    f.seek(65600)
    f.write(b"_BHRfS_M")
config = os.path.join(work, "moon.json")
with open(config, "w") as f:
    json.dump({"kernel": image + "/vmlinuz", "initramfs": image + "/initramfs.cpio",
               "commandLine": "console=hvc0 quiet vzl.testguest=1", "cpus": cpus, "memoryMiB": memory,
               "rosetta": False, "dataDisk": disk}, f)
env = {k: v for k, v in os.environ.items() if not k.startswith("VZL_")}
env["VZL_BACKEND"] = "qemu"
limit = 600

def wait_for(proc, needle, seen, deadline):
    while needle not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise SystemExit("run_qemu_boot: no %r within %d s" % (needle, limit))
        r, _, _ = select.select([proc.stdout], [], [], min(left, 1.0))
        if r:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise SystemExit("run_qemu_boot: the console ended before %r" % needle)
            seen += chunk
    return seen

def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])

print("machine: %d cores, load before %s; guest: %d vCPUs, %d MiB" % (os.cpu_count(), load(), cpus, memory))
ready, whole = [], []
for run in range(runs):
    start = time.monotonic()
    deadline = start + limit
    proc = subprocess.Popen([vz, config], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    seen = wait_for(proc, b"moon: ready", b"", deadline)
    ready.append(time.monotonic() - start)
    proc.stdin.write(b"echo disk=$(dd if=/dev/vda bs=1 skip=65600 count=8 2>/dev/null)\n")
    proc.stdin.flush()
    seen = wait_for(proc, b"disk=_BHRfS_M", seen, deadline)
    proc.stdin.write(b"poweroff -f\n")
    proc.stdin.flush()
    errors = proc.communicate(timeout=max(1, deadline - time.monotonic()))[1]
    whole.append(time.monotonic() - start)
    if proc.returncode != 0:
        raise SystemExit("run_qemu_boot: vz ended with %d: %s" % (proc.returncode, errors.decode(errors="replace")))
    print("run %d: console ready %.2f s, whole smoke run %.2f s (load %s)" % (run + 1, ready[-1], whole[-1], load()))
print("median: console ready %.2f s, whole smoke run %.2f s; load after %s" %
      (statistics.median(ready), statistics.median(whole), load()))
PY
