#!/bin/sh
# Builds a test moon and runs the sandbox supervisor in it as the moon's own.
# Run in a private mount namespace of its own (unshare --mount --propagation
# private): nothing here touches the host's /run or files. The moon is a tmpfs
# root holding the fixed paths the supervisor and its launch command use,
# entered with pivot_root (bwrap cannot make a user namespace from a chroot).
#
# usage: enter.sh HOST_DIR SUPERVISOR ROSETTA [careless]
#   HOST_DIR: the test's directory, holding run-verdanook/ (the moon's
#     /run/verdanook), workspace/ (/data/active/workspace), zuzi/ (the tool
#     server's directory), record/ (the bwrap recorder's argv file) and
#     bwrap-recorder (put in front of /usr/bin/bwrap), and maybe inherited
#     (then left open, without close-on-exec, for the supervisor)
#   ROSETTA: none, dir, file or link (a link to a directory) at /run/rosetta
#   careless: start the supervisor with the signal state a careless starter
#     leaves (SIGCHLD ignored, a signal blocked)
set -eu
host=$1
supervisor=$2
rosetta=$3
starter=${4:-}

root=$host/root
mkdir -p "$root"
mount -t tmpfs -o mode=0755 moon "$root"
cd "$root"

usr_merged() {
  ln -s usr/bin "$1/bin"
  ln -s usr/sbin "$1/sbin"
  ln -s usr/lib "$1/lib"
  [ ! -d /usr/lib64 ] || ln -s usr/lib64 "$1/lib64"
}

mkdir -p usr etc dev proc tmp run record .old
usr_merged .
mount --rbind /usr usr
mount --rbind /etc etc
mount --rbind /dev dev
mount --rbind /proc proc
mount -t tmpfs -o mode=0755 run run
mkdir -p run/verdanook
mount --bind "$host/run-verdanook" run/verdanook
mount --bind "$host/record" record

# The sandbox's own root.
env=data/active/environment
mkdir -p $env/usr $env/etc $env/workspace $env/proc $env/dev $env/run $env/tmp $env/root \
  $env/opt/verdanook-runtime/zuzi data/active/workspace data/environment/opt/verdanook/zuzi
usr_merged $env
mount --rbind /usr $env/usr
mount --rbind /etc $env/etc
mount --bind "$host/workspace" data/active/workspace
mount --bind "$host/zuzi" data/environment/opt/verdanook/zuzi

# Every launch records its exact argv, then runs the real bubblewrap.
cp /usr/bin/bwrap .real-bwrap
mount --bind "$host/bwrap-recorder" usr/bin/bwrap

case $rosetta in
  none) ;;
  dir) mkdir run/rosetta ;;
  file) : >run/rosetta ;;
  link) mkdir run/rosetta-target && ln -s rosetta-target run/rosetta ;;
  *) echo "enter.sh: unknown rosetta kind $rosetta" >&2; exit 2 ;;
esac

# A starter's descriptor without close-on-exec, when the test asks for one.
[ ! -e "$host/inherited" ] || exec 7<"$host/inherited"

cp "$supervisor" verdanook-sandbox
pivot_root . .old
cd /
umount -l /.old
rmdir /.old
if [ "$starter" = careless ]; then
  # SIGCHLD ignored and SIGTERM blocked, kept through the exec (a shell
  # would reset SIGCHLD).
  exec /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
os.execv(sys.argv[1], sys.argv[1:])' /verdanook-sandbox
fi
exec /verdanook-sandbox
