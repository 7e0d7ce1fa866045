#!/usr/bin/env bash
# The goals that scripts/bench prints, from saved outputs of runs: the exit lane's own share is each passage's program
# step less its bare step, so a bare side that alone had slow passages cannot make the goal read as met; the load of
# the run stands beside the figures.
set -euo pipefail
source=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0

# $1: what the case is; $2: the own-share line of the exit lane; $3: the pattern the goal line must match.
expect() {
    {
        # The program's p95 is below the bare one: one bare passage was slow, while the program's median is twice the
        # bare median.
        echo "exit: card inserted to barrier write           program p50  11.000 ms  p95  14.000 ms | bare p50   5.000 ms  p95  20.150 ms | ratio p50   2.20  p95   0.69 | goal p95 <= 5 ms"
        echo "$2"
    } >"$dir/bench_passage.txt"
    echo "7.52 6.10 4.00" >"$dir/bench_passage.load"
    local line
    line=$(bash "$source/scripts/bench" --goals-of="$dir" | grep 'exit lane, card inserted to barrier write' || true)
    if [[ $line =~ $3 ]]; then
        echo "PASS: $1"
    else
        echo "FAIL: $1: got '$line'"
        failed=1
    fi
}

expect "slow program, one slow bare passage" \
    "exit: card inserted to barrier write           own share per passage (program less bare, same passage) p50   6.000 ms  p95   8.500 ms" \
    "own share of each passage p50/p95 6\.00/8\.50 ms .*load 7\.52 6\.10 4\.00 on [0-9]+ CPUs: NOT MET$"
expect "own share within the goal" \
    "exit: card inserted to barrier write           own share per passage (program less bare, same passage) p50   0.400 ms  p95   4.900 ms" \
    "own share of each passage p50/p95 0\.40/4\.90 ms .*load 7\.52 6\.10 4\.00 on [0-9]+ CPUs: met$"
# A benchmark too old to tell each passage's share gives no verdict at all.
expect "no own share line" "" "^$"
exit $failed
