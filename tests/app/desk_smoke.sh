#!/bin/sh
# The desk run, headless, on the test build: the program must reach its idle screen against the simulated peers.
# Without the interface's resources the program cannot show a screen, and the test is skipped.
# Arguments: the source directory, the build directory, 1 when the interface's resources are built.
[ "$3" = 1 ] || { echo "desk smoke test skipped: the interface's resources (lane::qml) are not built"; exit 77; }
run=$(mktemp -d "${TMPDIR:-/tmp}/lane-desk.XXXXXX") || exit 1
"$1/scripts/run" --build-dir "$2" --run-dir "$run" --headless --until-idle 120
status=$?
[ $status = 0 ] || tail -n 40 "$run/program.log"
rm -rf "$run"
exit $status
