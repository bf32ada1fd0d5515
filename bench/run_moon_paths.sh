#!/usr/bin/env bash
# The control path through verdanook-vz into a moon, side by side in one
# table: byte rate (64 MiB echoed both ways at once; MB/s of one direction)
# and connections per second (connect, one byte each way, close), for
#  - a QEMU moon under TCG: host client -> vz's vsock device -> the
#    production guest agent -> a control-socket server in the guest
#    (verdanook-guest-test serve);
#  - the same guest's own AF_VSOCK loopback in the same boot (the yardstick
#    of the emulated guest: verdanook-guest-test loopback-bench);
#  - a process moon: host client -> vz -> verdanook-zuzi-uds -> an echo
#    server on the host, reached through the moon's shared directory (needs
#    root; skipped otherwise).
# The echo servers differ (C++ in the guest, Python on the host); the
# process moon's figure is the VM host's bridge without emulation, not a
# like-for-like comparison of servers. Run by hand, never by the tests; the
# figures move with the machine's load, printed beside them.
#
#   bench/run_moon_paths.sh
#
# Environment:
#   RUNS=1               boots of each moon
#   BUILD_DIR=dir        build directory (default build/default)
#   MIB=64               MiB echoed each way
#   CONNECTIONS=200      connections per rate figure
#   MOONS="qemu process" which moons to run
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-1}
build=${BUILD_DIR:-$root/build/default}
mib=${MIB:-64}
connections=${CONNECTIONS:-200}
moons=${MOONS:-qemu process}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
# shellcheck source=bench/moon_lib.sh
source "$root/bench/moon_lib.sh"
bench_require run_moon_paths cmake qemu-system-x86_64 python3
bench_scratch
moon_build

python3 - "$build" "$work" "$runs" "$mib" "$connections" "$moons" <<'PY'
import hashlib, json, os, select, socket, statistics, subprocess, sys, threading, time

build, work, runs, mib, connections = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
moons = sys.argv[6].split()
vz = build + "/vm-host/verdanook-vz"
image = build + "/guest-image"
limit = 600  # seconds for any one step: TCG on a loaded machine
size = mib << 20

def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])

class Vz:
    """One verdanook-vz run; its console and diagnostics read and kept."""
    def __init__(self, config, env):
        full = {k: v for k, v in os.environ.items() if not k.startswith("VZL_")}
        full.update(env)
        self.proc = subprocess.Popen([vz, config], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full)
        self.console, self.errors = b"", b""

    def read_some(self, seconds):
        """Whatever vz writes within `seconds`."""
        ready, _, _ = select.select([self.proc.stdout, self.proc.stderr], [], [], seconds)
        for stream in ready:
            chunk = os.read(stream.fileno(), 65536)
            if stream is self.proc.stdout:
                self.console += chunk
            else:
                self.errors += chunk
            if not chunk and self.proc.poll() is not None:
                raise SystemExit("run_moon_paths: vz ended: " + self.errors.decode(errors="replace"))

    def wait_for(self, needle):
        deadline = time.monotonic() + limit
        while needle.encode() not in self.console:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SystemExit("run_moon_paths: no %r within %d s\nconsole:\n%s\nvz:\n%s" %
                                 (needle, limit, self.console.decode(errors="replace"),
                                  self.errors.decode(errors="replace")))
            self.read_some(min(left, 1.0))

    def line_after(self, prefix):
        """The rest of the console line that starts with `prefix`, once whole."""
        deadline = time.monotonic() + limit
        self.wait_for(prefix)
        at = self.console.index(prefix.encode()) + len(prefix)
        while self.console.find(b"\n", at) < 0:
            if time.monotonic() > deadline:
                raise SystemExit("run_moon_paths: the line after %r never ended" % prefix)
            self.read_some(1.0)
        return self.console[at:self.console.find(b"\n", at)].decode().strip()

    def type(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(limit)
    s.connect(path)
    return s

def echo_rate(path, header):
    """MB/s of one direction, `size` bytes echoed both ways at once."""
    data = os.urandom(size)
    s = connect(path)
    got = hashlib.sha256()
    count = 0
    def write():
        s.sendall(header + data)
        s.shutdown(socket.SHUT_WR)
    started = time.monotonic()
    writer = threading.Thread(target=write)
    writer.start()
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got.update(chunk)
        count += len(chunk)
    writer.join()
    seconds = time.monotonic() - started
    s.close()
    if count != size or got.digest() != hashlib.sha256(data).digest():
        raise SystemExit("run_moon_paths: the echo differs (%d of %d bytes)" % (count, size))
    return size / seconds / 1e6

def connection_rate(path, header):
    """Connections per second, one after another; refused ones counted apart."""
    refused = 0
    started = time.monotonic()
    for _ in range(connections):
        s = connect(path)
        s.sendall(header + b"x")
        s.shutdown(socket.SHUT_WR)
        back = b""
        while True:
            chunk = s.recv(16)
            if not chunk:
                break
            back += chunk
        s.close()
        if back != b"x":
            refused += 1
    return connections / (time.monotonic() - started), refused

def new_dir(name, mode=0o700):
    path = os.path.join(work, name)
    os.mkdir(path)
    os.chmod(path, mode)
    return path

def write_config(name, fields):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        json.dump(fields, f)
    return path

results = {}  # row -> list of (MB/s, connections/s, refused)

def qemu_run(run):
    control = os.path.join(new_dir("qemu%d" % run), "control.sock")
    config = write_config("qemu%d.json" % run, {
        "kernel": image + "/vmlinuz", "initramfs": image + "/initramfs.cpio",
        "commandLine": "console=hvc0 quiet vzl.testguest=1", "cpus": 2, "memoryMiB": 1024,
        "rosetta": False, "controlSocket": control})
    moon = Vz(config, {"VZL_BACKEND": "qemu", "VZL_QEMU_ACCEL": "tcg"})
    try:
        moon.wait_for("moon: ready")
        moon.type("verdanook-guest-test serve /run/control.sock &")
        moon.line_after("guest-test: serving ")
        moon.type("verdanook-zuzi --socket /run/control.sock & verdanook-guest-test await-vsock 5000 agent")
        if moon.line_after("guest-test: vsock agent ") != "listening":
            raise SystemExit("run_moon_paths: the guest agent does not listen")
        rate = echo_rate(control, b"echo\n")
        per_second, refused = connection_rate(control, b"echo\n")
        results.setdefault("qemu moon (TCG): host -> vz -> zuzi -> guest server", []).append((rate, per_second, refused))
        moon.type("verdanook-guest-test loopback-bench %d %d lb%d" % (mib, connections, run))
        echo = moon.line_after("guest-test: bench lb%d loopback-echo " % run).split()[0]
        per_second = moon.line_after("guest-test: bench lb%d loopback-connections " % run).rstrip("/s")
        results.setdefault("qemu moon (TCG): the guest's own vsock loopback", []).append(
            (float(echo), float(per_second), 0))
        moon.type("poweroff -f")
        moon.proc.wait(timeout=limit)
    finally:
        moon.end()

class EchoServer:
    """The process moon's control-socket server, on the host: each
    connection gets back what it sends, then the end."""
    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        os.chmod(path, 0o666)
        self.listener.listen(64)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            line = b""
            while not line.endswith(b"\n") and len(line) < 64:
                c = conn.recv(1)
                if not c:
                    return
                line += c
            while True:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    break
                conn.sendall(chunk)
            conn.shutdown(socket.SHUT_WR)

def process_run(run):
    control = os.path.join(new_dir("process%d" % run), "control.sock")
    # The moon's root is an unprivileged user of the host: what it must
    # reach in the share is open to others.
    share = new_dir("share%d" % run, 0o711)
    EchoServer(os.path.join(share, "back.sock"))
    kernel = os.path.join(work, "kernel")
    open(kernel, "w").write("process moons do not boot it")
    config = write_config("process%d.json" % run, {
        "kernel": kernel, "initramfs": build + "/test-moon/initramfs.cpio", "commandLine": "console=hvc0",
        "cpus": 2, "memoryMiB": 1024, "rosetta": True, "controlSocket": control})
    moon = Vz(config, {"VZL_BACKEND": "process", "VZL_ROSETTA_SHARE": share})
    try:
        moon.wait_for("moon: ready")
        moon.type("verdanook-zuzi-uds --socket /run/vzl/share/rosetta/back.sock & echo agent=up")
        moon.wait_for("agent=up")
        # Until the agent listens, a client is closed unserved: wait for the
        # first one that is served before measuring.
        deadline = time.monotonic() + limit
        while connection_rate_once(control) is False:
            if time.monotonic() > deadline:
                raise SystemExit("run_moon_paths: the process moon's agent does not serve")
            time.sleep(0.05)
        rate = echo_rate(control, b"echo\n")
        per_second, refused = connection_rate(control, b"echo\n")
        results.setdefault("process moon: host -> vz -> zuzi-uds -> host server", []).append((rate, per_second, refused))
        moon.type("poweroff -f")
        moon.proc.wait(timeout=limit)
    finally:
        moon.end()

def connection_rate_once(path):
    s = connect(path)
    try:
        s.sendall(b"echo\nx")
        s.shutdown(socket.SHUT_WR)
        return s.recv(1) == b"x"
    except OSError:
        return False
    finally:
        s.close()

print("machine: %d cores, load before %s; %d MiB each way, %d connections" % (os.cpu_count(), load(), mib, connections))
for run in range(runs):
    if "qemu" in moons:
        qemu_run(run)
    if "process" in moons and os.geteuid() == 0:
        process_run(run)
    print("run %d done (load %s)" % (run + 1, load()))
if "process" in moons and os.geteuid() != 0:
    print("process moon: skipped (needs root)")

print()
print("%-58s %12s %14s %8s" % ("path", "echo MB/s", "connections/s", "refused"))
for row, figures in results.items():
    print("%-58s %12.1f %14.0f %8d" % (row, statistics.median(f[0] for f in figures),
                                        statistics.median(f[1] for f in figures), sum(f[2] for f in figures)))
print("load after %s" % load())
PY
