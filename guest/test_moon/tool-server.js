// A fake tool server for the test moon (plain JavaScript; node runs it
// under the .ts name). It reports what it sees to /workspace/probe.json, writes
// /workspace/stderr.bin (if any) to its stderr, then sleeps or exits as
// /workspace/mode says: "sleep" (the default), "exit <code>", or "unpin":
// run /workspace/unpin (which tries to unpin the sandbox's reaper and reports
// to /workspace/unpin.json), then write a rising count to
// /workspace/heartbeat every 50 ms.
'use strict';
const fs = require('fs');

function exists(path) {
  try {
    fs.lstatSync(path);
    return true;
  } catch {
    return false;
  }
}

const fds = {};
for (const fd of fs.readdirSync('/proc/self/fd')) {
  try {
    fds[fd] = fs.readlinkSync('/proc/self/fd/' + fd);
  } catch {}
}

const probe = {
  uid: process.getuid(),
  gid: process.getgid(),
  pid: process.pid,
  cwd: process.cwd(),
  env: process.env,
  sees_sandbox_socket: exists('/run/verdanook/sandbox.sock'),
  sees_run_verdanook: exists('/run/verdanook'),
  sees_tool_channel: exists('/run/verdanook-tools'),
  sees_rosetta: exists('/run/rosetta'),
  fds,
};
fs.writeFileSync('/workspace/probe.json.tmp', JSON.stringify(probe));
fs.renameSync('/workspace/probe.json.tmp', '/workspace/probe.json');

if (exists('/workspace/stderr.bin')) fs.writeSync(2, fs.readFileSync('/workspace/stderr.bin'));

let mode = 'sleep';
try {
  mode = fs.readFileSync('/workspace/mode', 'utf8').trim();
} catch {}
if (mode.startsWith('exit')) process.exit(Number(mode.split(' ')[1] || 0));
if (mode === 'unpin') {
  require('child_process').spawnSync('/workspace/unpin', ['/workspace/unpin.json'], {stdio: 'ignore'});
  let beat = 0;
  setInterval(() => fs.writeFileSync('/workspace/heartbeat', String(++beat)), 50);
}
setInterval(() => {}, 1 << 30);
