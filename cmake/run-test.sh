#!/bin/sh
# Runs one test binary in a fresh temporary home and working directory, removed afterwards.
# LANE_TEST_SKIP names test functions that run as a test of their own (lane_label_cases): a run of the whole
# binary then runs every other function.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lane-test.XXXXXX") || exit 1
mkdir -p "$tmp/.config" "$tmp/work"
HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" XDG_RUNTIME_DIR="$tmp" TMPDIR="$tmp"
export HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR TMPDIR
cd "$tmp/work" || exit 1
if [ -n "${LANE_TEST_SKIP:-}" ] && [ $# -eq 1 ]; then
    printf '%s\n' $LANE_TEST_SKIP >"$tmp/skip"
    "$1" -functions >"$tmp/functions" || { rc=$?; cd / && rm -rf "$tmp"; exit $rc; }
    cases=$(sed -n 's/()$//p' "$tmp/functions" | grep -vxF -f "$tmp/skip")
    if [ -n "$cases" ]; then
        # shellcheck disable=SC2086 # one argument per test function
        "$1" $cases
    else
        echo "run-test: every test function of $1 runs elsewhere"
    fi
else
    "$@"
fi
rc=$?
cd / && rm -rf "$tmp"
exit $rc
