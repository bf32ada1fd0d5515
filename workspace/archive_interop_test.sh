#!/usr/bin/env bash
# verdanook-workspace against real peers: GNU tar, bsdtar and Python's
# tarfile read what pack writes, archives they write from the same files
# unpack to the same snapshot, and the tool ends with status 1 and one line
# (never a signal) when its output is a closed pipe or a full device.
#
#   archive_interop_test.sh path/to/verdanook-workspace
set -euo pipefail

tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/verdanook-interop.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
os_text() { python3 -c 'import errno, os, sys; n = getattr(errno, sys.argv[1]); print(f"{os.strerror(n)} (os error {n})")' "$1"; }
digest_of() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["digest"])' "$1"; }

mkdir -p src/sub/node_modules/pkg
head -c 300000 /dev/urandom >src/big
printf 'same' >src/one
printf 'same' >src/sub/two
printf '' >src/empty
printf 'module' >src/sub/node_modules/pkg/index.js
ln -s ../one src/sub/link
"$tool" --store store capture src >captured.json
digest=$(digest_of captured.json)

# pack is deterministic and readable by every peer.
"$tool" --store store pack "$digest" >p.tar
"$tool" --store store pack "$digest" >p2.tar
cmp -s p.tar p2.tar || fail "two packs differ"
objects=$(python3 -c 'import json, sys; s = json.load(open(sys.argv[1]))["snapshot"]; print(len({e["kind"]["digest"] for e in s["entries"] if e["kind"]["kind"] == "file"}))' captured.json)
[[ $(tar -tvf - <p.tar | wc -l) == $((objects + 1)) ]] || fail "GNU tar lists $(tar -tvf - <p.tar | wc -l) entries"
[[ $(bsdtar -tvf - <p.tar | wc -l) == $((objects + 1)) ]] || fail "bsdtar lists $(bsdtar -tvf - <p.tar | wc -l) entries"
[[ $(tar -tf p.tar | head -n1) == manifest.json ]] || fail "the manifest is not first"
[[ $(tar -xOf p.tar manifest.json | sha256sum | cut -d' ' -f1) == "$digest" ]] || fail "manifest digest differs"
python3 - p.tar <<'PY' || fail "Python tarfile disagrees"
import hashlib, sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    members = t.getmembers()
    assert members[0].name == "manifest.json"
    for m in members:
        assert m.isreg() and m.mode == 0o600 and m.mtime == 0 and m.uid == 0 and m.uname == "", m
        if m.name != "manifest.json":
            assert hashlib.sha256(t.extractfile(m).read()).hexdigest() == m.name[len("objects/"):], m.name
PY

# Archives the peers write from the same files unpack to the same snapshot.
mkdir x && tar -xf p.tar -C x
names=(manifest.json $(cd x && ls objects | sed 's|^|objects/|'))
n=0
for writer in "tar --format=gnu" "tar --format=ustar" "tar --format=pax" \
              "bsdtar --format=gnutar" "bsdtar --format=ustar" "bsdtar --format=pax"; do
  n=$((n + 1))
  (cd x && $writer --no-recursion -cf "../peer$n.tar" "${names[@]}")
  if "$tool" --store "store$n" unpack "out$n" <"peer$n.tar" >"unpacked$n.json" 2>"err$n"; then
    [[ $(digest_of "unpacked$n.json") == "$digest" ]] || fail "$writer: another digest"
    diff -r --no-dereference src "out$n" >/dev/null || fail "$writer: restored tree differs"
  else
    fail "$writer: unpack failed: $(cat "err$n")"
  fi
done

# A closed pipe is a failed write, not a death by SIGPIPE.
set +e
"$tool" --store store pack "$digest" 2>pipe.err | head -c1 >/dev/null
status=${PIPESTATUS[0]}
set -e
[[ $status == 1 ]] || fail "pack into a closed pipe ended with $status"
[[ $(cat pipe.err) == "verdanook-workspace: $(os_text EPIPE)" ]] || fail "pipe: $(cat pipe.err)"

if [[ -w /dev/full ]]; then
  set +e
  "$tool" --store store capture src >/dev/full 2>full.err
  status=$?
  set -e
  [[ $status == 1 ]] || fail "capture >/dev/full ended with $status"
  [[ $(cat full.err) == "verdanook-workspace: $(os_text ENOSPC)" ]] || fail "full: $(cat full.err)"
  [[ $(wc -l <full.err) == 1 ]] || fail "full: more than one line"
fi

if ((failures)); then
  echo "archive interop: $failures failure(s)" >&2
  exit 1
fi
echo "archive interop: all checks passed"
