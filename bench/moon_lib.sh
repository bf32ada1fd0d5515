# shellcheck shell=bash
# Shared by the moon benchmark scripts (sourced after bench/lib.sh, not run).

# moon_build: builds verdanook-vz, the QEMU test guest's image and the
# process moon's RAM disk in $build, makes $build absolute (the moon's
# configuration takes absolute paths only) and sets $image; stops with the
# image's own reason when it cannot be built.
moon_build() {
  bench_build verdanook-vz guest-image test_moon_initramfs
  build=$(cd "$build" && pwd)
  image=$build/guest-image
  if [[ -f $image/unavailable ]]; then
    cat "$image/unavailable" >&2
    exit 1
  fi
}
