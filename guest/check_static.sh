#!/bin/sh
# Fails unless every executable named is statically linked.
set -eu
for f in "$@"; do
  desc=$(file -L "$f")
  case $desc in
    *"statically linked"*) ;;
    *) echo "not statically linked: $desc" >&2; exit 1 ;;
  esac
done
