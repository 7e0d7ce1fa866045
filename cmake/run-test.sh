#!/bin/sh
# Runs one test binary in a fresh temporary home and working directory, removed afterwards.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lane-test.XXXXXX") || exit 1
mkdir -p "$tmp/.config" "$tmp/work"
HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" XDG_RUNTIME_DIR="$tmp" TMPDIR="$tmp"
export HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR TMPDIR
cd "$tmp/work" || exit 1
"$@"
rc=$?
cd / && rm -rf "$tmp"
exit $rc
