#!/usr/bin/env bash
# The QEMU test guest (TCG, no KVM): how long the guest takes to reach its
# test driver, the whole run of the guest agent's AF_VSOCK cases, and the
# byte rate on the guest's vsock loopback: raw, through the agent, and
# through the agent's bridge code with 8 KiB and 64 KiB buffers (16 MiB
# echoed both ways; MB/s of one direction). Run by hand;
# the figures depend heavily on the machine's load, printed with them.
#
#   bench/run_test_guest.sh [runs]
#
# Environment:
#   BUILD_DIR=dir   build directory with the test guest (default build/default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
build=${BUILD_DIR:-$root/build/default}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_require run_test_guest cmake qemu-system-x86_64

bench_build test_guest_test guest-image

for ((i = 1; i <= runs; i++)); do
  echo "== run $i of $runs (load: $(cut -d ' ' -f 1-3 /proc/loadavg))"
  VERDANOOK_GUEST_BENCH=1 "$build/guest/test_guest/test_guest_test" --gtest_filter='TestGuest.AgentAfVsock*' |
    grep -E '^(guest-uptime-at-start|control-echo-through-zuzi|vsock-loopback-echo|bridge-|guest run:)|SKIPPED|FAILED' ||
    true
done
