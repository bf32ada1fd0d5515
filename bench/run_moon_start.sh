#!/usr/bin/env bash
# How long a moon takes to start through verdanook-vz: from vz's start to its
# "zuzi started" (the machine running) and to the guest's first console
# line, for the QEMU test guest under TCG, under KVM (where it works: a
# machine where a KVM guest hangs shows "no console line" after the limit)
# and with the accelerator left to vz's probe, and for a process moon. Run
# by hand, never by the tests; the figures move with the machine's load,
# printed beside them.
#
#   bench/run_moon_start.sh
#
# Environment:
#   RUNS=3               starts of each kind
#   BUILD_DIR=dir        build directory (default build/default)
#   LIMIT=60             seconds to wait for a first console line
#   KINDS="tcg kvm probe process"   which starts to measure
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
build=${BUILD_DIR:-$root/build/default}
limit=${LIMIT:-60}
kinds=${KINDS:-tcg kvm probe process}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
# shellcheck source=bench/moon_lib.sh
source "$root/bench/moon_lib.sh"
bench_require run_moon_start cmake qemu-system-x86_64 python3
bench_scratch
moon_build

python3 - "$build" "$work" "$runs" "$limit" "$kinds" <<'PY'
import json, os, select, statistics, subprocess, sys, time

build, work, runs, limit, kinds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5].split()
vz = build + "/vm-host/verdanook-vz"
image = build + "/guest-image"

def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])

def config(name, fields):
    path = os.path.join(work, name + ".json")
    with open(path, "w") as f:
        json.dump(fields, f)
    return path

kernel = os.path.join(work, "kernel")
with open(kernel, "w") as f:
    f.write("process moons do not boot it")
qemu_config = config("qemu", {"kernel": image + "/vmlinuz", "initramfs": image + "/initramfs.cpio",
                              "commandLine": "console=hvc0 quiet vzl.testguest=1", "cpus": 2, "memoryMiB": 512,
                              "rosetta": False})
process_config = config("process", {"kernel": kernel, "initramfs": build + "/test-moon/initramfs.cpio",
                                    "commandLine": "console=hvc0", "cpus": 2, "memoryMiB": 512, "rosetta": False})
starts = {
    "qemu, TCG": (qemu_config, {"VZL_BACKEND": "qemu", "VZL_QEMU_ACCEL": "tcg"}),
    "qemu, KVM": (qemu_config, {"VZL_BACKEND": "qemu", "VZL_QEMU_ACCEL": "kvm"}),
    "qemu, vz's probe": (qemu_config, {"VZL_BACKEND": "qemu"}),
    "process moon": (process_config, {"VZL_BACKEND": "process"}),
}
chosen = {"tcg": "qemu, TCG", "kvm": "qemu, KVM", "probe": "qemu, vz's probe", "process": "process moon"}

def start_once(configuration, env):
    """Seconds to "zuzi started" and to the first console line (None when
    not seen within the limit), vz's last diagnostic, and whether vz ended
    on its own before its first console line."""
    full = {k: v for k, v in os.environ.items() if not k.startswith("VZL_")}
    full.update(env)
    began = time.monotonic()
    proc = subprocess.Popen([vz, configuration], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=full)
    console, errors = b"", b""
    started = first_line = None
    ended = False
    deadline = began + limit
    try:
        while (first_line is None or started is None) and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout, proc.stderr], [], [], min(1.0, max(0, deadline - time.monotonic())))
            now = time.monotonic() - began
            for stream in ready:
                chunk = os.read(stream.fileno(), 65536)
                if not chunk:
                    if proc.poll() is not None:
                        ended, deadline = True, 0
                    continue
                if stream is proc.stderr:
                    errors += chunk
                    if started is None and b"zuzi started" in errors:
                        started = now
                else:
                    console += chunk
                    if first_line is None and b"\n" in console:
                        first_line = now
        if first_line is not None:
            proc.stdin.write(b"poweroff -f\n")
            proc.stdin.flush()
            proc.wait(timeout=limit)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    last = errors.decode(errors="replace").strip().splitlines()
    return started, first_line, last[-1] if last else "", ended

print("machine: %d cores, load before %s; guest: 2 vCPUs, 512 MiB; %d starts each, %.0f s limit" %
      (os.cpu_count(), load(), runs, limit))
rows = []
for kind in kinds:
    name = chosen[kind]
    if kind == "process" and os.geteuid() != 0:
        rows.append((name, None, None, "skipped (process moons need root)"))
        continue
    to_started, to_line, notes = [], [], set()
    for _ in range(runs):
        started, first_line, last, ended = start_once(*starts[name])
        if started is not None:
            to_started.append(started)
        if first_line is not None:
            to_line.append(first_line)
        elif ended:
            notes.add("vz ended: " + last)
        else:
            notes.add("no console line in %.0f s" % limit)
    rows.append((name, statistics.median(to_started) if to_started else None,
                 statistics.median(to_line) if to_line else None, "; ".join(sorted(notes))))
    print("%s done (load %s)" % (name, load()))

def cell(value):
    return "%10.2f s" % value if value is not None else "%12s" % "-"

print()
print("%-18s %14s %18s  %s" % ("start", "zuzi started", "first console line", "notes"))
for name, started, first_line, notes in rows:
    print("%-18s %14s %18s  %s" % (name, cell(started), cell(first_line), notes))
print("medians; load after %s" % load())
PY
