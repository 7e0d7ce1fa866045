#!/usr/bin/env bash
# The desk run of scripts/run, headless on the test build, for both lane types: the terminal registers at the
# simulated card back office and the idle screen shows its message (read off the screenshot with tesseract); at the
# entry lane one truck's passage is driven through the simulators screen by screen; Ctrl-C (SIGINT to the script)
# then leaves none of the processes it started. Without the interface's resources the program cannot show a screen,
# and the test is skipped.
# Arguments: the source directory, the build directory, 1 when the interface's resources are built.
set -u
src=$1
build=$2
[ "$3" = 1 ] || { echo "desk smoke test skipped: the interface's resources (lane::qml) are not built"; exit 77; }
command -v tesseract >/dev/null || { echo "desk smoke test: tesseract is missing (scripts/setup installs it)"; exit 1; }
# Background jobs in their own process group, which take SIGINT as a terminal's Ctrl-C gives it.
set -m

top=$(mktemp -d "${TMPDIR:-/tmp}/lane-desk.XXXXXX") || exit 1
scriptPid=
lane=
fail() {
    echo "desk smoke test, $lane lane: $*" >&2
    [ -f "$top/$lane.out" ] && tail -n 20 "$top/$lane.out" >&2
    [ -f "$top/$lane/program.log" ] && grep -E "State changed|ERROR|Setting screen" "$top/$lane/program.log" |
        tail -n 30 >&2
    [ -n "$scriptPid" ] && kill -INT "$scriptPid" 2>/dev/null && wait "$scriptPid"
    exit 1
}

# Waits until the script has printed a line matching the pattern, after the first $2 lines; prints its number.
waitLine() {
    local pattern=$1 after=$2 limit=$3 i n
    for ((i = 0; i < limit * 5; i++)); do
        n=$(tail -n "+$((after + 1))" "$top/$lane.out" | grep -n -m1 -- "$pattern" | cut -d: -f1)
        if [ -n "$n" ]; then
            echo $((after + n))
            return 0
        fi
        kill -0 "$scriptPid" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}

# The screenshot taken for the screen change the script printed on that line, read as text.
shotText() {
    local number name file i
    number=$(head -n "$1" "$top/$lane.out" | grep -c "^run: screen ")
    name=$(printf '%03d-%s.png' "$number" "$2")
    file=$top/$lane/screens/$name
    for ((i = 0; i < 50; i++)); do
        [ -s "$file" ] && identify "$file" >/dev/null 2>&1 && break
        sleep 0.2
    done
    tesseract "$file" stdout 2>/dev/null | tr -s ' \n' '  '
}

expectText() {
    local text
    text=$(shotText "$1" "$2")
    case $text in
    *"$3"*) echo "desk smoke test, $lane lane: $2 shows \"$3\"" ;;
    *) fail "$2 does not show \"$3\"; read: $text" ;;
    esac
}

publish() {
    mosquitto_pub -h 127.0.0.1 -p "$port" -t "$1" -m "${2:-{\}}" || fail "could not publish on $1"
}

for lane in entry exit; do
    option=--entry
    idle=DispenseScreen
    message="Press button to issue card"
    if [ "$lane" = exit ]; then
        option=--exit
        idle=CollectScreen
        message="Insert your card"
    fi
    "$src/scripts/run" "$option" --build-dir "$build" --run-dir "$top/$lane" --headless >"$top/$lane.out" 2>&1 &
    scriptPid=$!

    at=$(waitLine "^run: the terminal registered" 0 120) || fail "the terminal did not register"
    port=$(sed -n 's/^run: .* lane; broker on 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$top/$lane.out")
    at=$(waitLine "^run: screen $idle\$" "$at" 60) || fail "no $idle after the registration"
    expectText "$at" "$idle" "$message"

    if [ "$lane" = entry ]; then
        # A truck on the loop, the button; the card comes out and the driver takes it after a moment, the barrier
        # opens and closes by itself; the truck leaves the loop.
        publish orvo/ui/loop/present
        for _ in $(seq 50); do
            grep -q "(3)WaitUser" "$top/$lane/program.log" && break
            sleep 0.2
        done
        publish orvo/ui/button
        # Busy ("Please wait") lasts a moment only, shorter than the screenshot's delay: its change is checked.
        at=$(waitLine "^run: screen Busy\$" "$at" 30) || fail "no Busy after the button"
        at=$(waitLine "^run: screen Success\$" "$at" 60) || fail "no Success after Busy"
        expectText "$at" Success "Please collect your card"
        for _ in $(seq 150); do
            grep -q "(8)PostExit" "$top/$lane/program.log" && break
            sleep 0.2
        done
        grep -q "(8)PostExit" "$top/$lane/program.log" || fail "the truck did not pass the barrier"
        publish orvo/ui/loop/free
        at=$(waitLine "^run: screen $idle\$" "$at" 30) || fail "no $idle after the passage"
        expectText "$at" "$idle" "$message"
    fi

    # Ctrl-C: the script ends what it started, by process id, and waits for it.
    kill -INT "$scriptPid"
    wait "$scriptPid"
    scriptPid=
    while read -r pid; do
        if kill -0 "$pid" 2>/dev/null; then
            ps -o pid=,args= -p "$pid" >&2
            fail "process $pid is left after Ctrl-C"
        fi
    done <"$top/$lane/pids"
    echo "desk smoke test, $lane lane: nothing left after Ctrl-C"
done
rm -rf "$top"
