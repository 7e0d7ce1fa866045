#!/usr/bin/env bash
# The desk run of scripts/run, headless on the test build, for both lane types: the terminal registers at the
# simulated card back office and the idle screen shows its message (read off the screenshot with tesseract); one
# truck's passage is driven through the simulators as the run prints the driver's steps, screen by screen, until the
# simulated peers have heard of it (the weighing server of the entry passage, the card back office of both); Ctrl-C
# (SIGINT to the script) then leaves none of the processes it started, and every screenshot of the run shows the page
# it is named after. The entry lane is run twice in one run folder:
# the second run keeps the first one's registration. Without the interface's resources the program cannot show a
# screen, and the test is skipped.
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
out=
fail() {
    echo "desk smoke test, $lane lane: $*" >&2
    [ -f "$out" ] && tail -n 20 "$out" >&2
    [ -f "$top/$lane/program.log" ] && grep -E "State changed|ERROR|Setting screen" "$top/$lane/program.log" |
        tail -n 30 >&2
    [ -n "$scriptPid" ] && kill -INT "$scriptPid" 2>/dev/null && wait "$scriptPid"
    exit 1
}

# Waits until the script has printed a line matching the pattern, after the first $2 lines; prints its number.
waitLine() {
    local pattern=$1 after=$2 limit=$3 i n
    for ((i = 0; i < limit * 5; i++)); do
        n=$(tail -n "+$((after + 1))" "$out" | grep -n -m1 -E -- "$pattern" | cut -d: -f1)
        if [ -n "$n" ]; then
            echo $((after + n))
            return 0
        fi
        kill -0 "$scriptPid" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}

# Waits for the screenshot whose name starts with that screen (and the message's words, "Success-Thank-you") after
# line $1, and checks that it shows the text; prints the line's number.
expectShot() {
    local after=$1 name=$2 text=$3 at file read
    at=$(waitLine "^run: shot .*/[0-9]{3}-$name" "$after" 60) || fail "no screenshot $name"
    file=$(sed -n "${at}p" "$out")
    file=${file#run: shot }
    for ((i = 0; i < 50; i++)); do
        [ -s "$file" ] && identify "$file" >/dev/null 2>&1 && break
        sleep 0.2
    done
    # One thread: tesseract's threads spin for minutes on a busy machine.
    read=$(OMP_THREAD_LIMIT=1 timeout 120 tesseract "$file" stdout 2>/dev/null | tr -s ' \n' '  ')
    case $read in
    *"$text"*) echo "desk smoke test, $lane lane: $(basename "$file") shows \"$text\"" >&2 ;;
    *) fail "$(basename "$file") does not show \"$text\"; read: $read" ;;
    esac
    echo "$at"
}

# Lower-case words of letters and digits, one blank between them and around: how texts and what tesseract reads of a
# picture are compared.
words() {
    printf ' %s ' "$(printf '%s' "$1" | tr 'A-Z' 'a-z' | tr -cs 'a-z0-9' ' ')" | tr -s ' '
}

# Every screenshot of the run in folder $1 is named after the frame the program said it showed (its "Shown" line just
# before), and shows that page: the page's own English line and, on the pages that have them, its words.
checkShots() {
    local folder=$1 shown= screen text fixed file name read checked=0
    while IFS= read -r line; do
        case $line in
        *"[GUIManager] Shown : "*) shown=${line##*Shown : } ;;
        *"[GUIManager] Screenshot : "*)
            file=${line##*Screenshot : }
            name=$(basename "$file")
            IFS='|' read -r screen text _ <<<"$shown"
            screen=$(printf '%s' "$screen" | tr -d ' ')
            text=$(printf '%s' "$text" | sed 's/^ *//; s/ *$//')
            case $screen in
            DispenseScreen) fixed="Press button to issue card" ;;
            CollectScreen) fixed="Insert your card" ;;
            InitPage) fixed="Not Registered" ;;
            OutOfOrder) fixed="Out-of-order" text= ;;
            ErrorScreen) fixed="Transaction error" ;;
            *) fixed= ;;
            esac
            case $name in
            [0-9][0-9][0-9]-"$screen"-* | [0-9][0-9][0-9]-"$screen".png) ;;
            *) fail "$name is not named after the frame shown: $shown" ;;
            esac
            read=$(words "$(OMP_THREAD_LIMIT=1 timeout 120 tesseract "$file" stdout 2>/dev/null)")
            for expected in "$fixed" "$text"; do
                [ -n "$expected" ] || continue
                case $read in
                *"$(words "$expected")"*) ;;
                *) fail "$name does not show \"$expected\"; read:$read" ;;
                esac
            done
            checked=$((checked + 1))
            ;;
        esac
    done <"$folder/program.log"
    [ "$checked" -gt 0 ] || fail "no screenshot to check"
    echo "desk smoke test, $lane lane: each of the $checked screenshots shows the page it is named after"
}

# The driver's step the script printed, numbered so, run as printed.
step() {
    local line
    line=$(grep -m1 -E "^  $1\. mosquitto_pub " "$out") || fail "no printed step $1"
    line=${line#"  $1. "}
    # The command up to the two blanks before its explanation.
    eval "${line%%  *}" || fail "step $1 failed: ${line%%  *}"
}

# The simulated peers' snapshot, retained on sim/lane/state, holds a count at that path ("weighing passages")
# of at least one, within the limit.
expectHeard() {
    local peer=$1 key=$2 limit=$3 i count
    for ((i = 0; i < limit; i++)); do
        count=$(mosquitto_sub -h 127.0.0.1 -p "$port" -t sim/lane/state -C 1 -W 5 2>/dev/null |
            python3 -c 'import json, sys; print(json.load(sys.stdin).get(sys.argv[1], {}).get(sys.argv[2], 0))' \
                "$peer" "$key" 2>/dev/null)
        if [ "${count:-0}" -ge 1 ] 2>/dev/null; then
            echo "desk smoke test, $lane lane: the simulated $peer has heard of the passage ($key $count)"
            return 0
        fi
        sleep 1
    done
    fail "the simulated $peer has not heard of the passage ($key ${count:-none})"
}

# The control channel's examples that the script printed, pasted as printed, in order, each request once the one before
# it has been answered: every request is answered, the card-path test passes on the lane's own card path, the box
# reset and the camera trigger succeed, and the settings change is stored. A card the printed driver inserts for the
# test goes in once the test waits for it, as a person pastes it after the test's request. $1: the program's log.
channelExamples() {
    local log=$1 answers=$top/$lane.answers subPid line cmd topic response i payload testAt=0
    : >"$answers"
    mosquitto_sub -h 127.0.0.1 -p "$port" -F '%t %x' -t 'orvo/ui/+/response/#' -t 'orvo/ui/+/+/response/#' \
        -t "sim/lane/probe" >"$answers" 2>/dev/null &
    subPid=$!
    # Subscribed once a probe comes back through it.
    for ((i = 0; i < 150; i++)); do
        mosquitto_pub -h 127.0.0.1 -p "$port" -t sim/lane/probe -m "$i"
        grep -q "^sim/lane/probe " "$answers" && break
        sleep 0.2
    done
    grep -q "^sim/lane/probe " "$answers" || fail "no subscription for the control channel's answers"

    local responses=()
    answered() { # the payload of the first answer on that topic, within a limit
        local r=$1 j
        for ((j = 0; j < 600; j++)); do
            payload=$(grep -m1 "^$r " "$answers" | cut -d' ' -f2)
            [ -n "$payload" ] && { printf '%s' "$payload" | xxd -r -p; return 0; }
            sleep 0.2
        done
        return 1
    }
    while IFS= read -r line; do
        cmd=${line#  }
        cmd=${cmd%%  *}
        topic=$(printf '%s\n' "$cmd" | sed -n 's|.* -t \(orvo/ui/[^ ]*/request/[0-9]*\) .*|\1|p')
        if [ -n "$topic" ]; then
            for response in "${responses[@]}"; do
                answered "$response" >/dev/null || fail "no answer on $response"
            done
            responses+=("${topic/\/request\//\/response\/}")
        fi
        case $cmd in
        *" -t sim/lane/cmd "*)
            for ((i = 0; i < 300; i++)); do
                tail -n "+$((testAt + 1))" "$log" | grep -q "Waiting for card to be placed on Rfid" && break
                sleep 0.2
            done
            ;;
        *"/test/request/"*) testAt=$(wc -l <"$log") ;;
        esac
        eval "$cmd" || fail "the printed example failed: $cmd"
    done < <(sed -n '/^run: the control channel/,/^run: Ctrl-C/p' "$out" | grep -E '^  mosquitto_pub ')
    [ "${#responses[@]}" -gt 0 ] || fail "no request among the printed examples"
    for response in "${responses[@]}"; do
        payload=$(answered "$response") || fail "no answer on $response"
        case $response in
        */test/cancel/response/*) ;;
        *)
            printf '%s' "$payload" | grep -q '"result": true' || fail "$response: $payload"
            ;;
        esac
        echo "desk smoke test, $lane lane: the printed example is answered on $response"
    done
    kill "$subPid" 2>/dev/null
    wait "$subPid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
        mosquitto_sub -h 127.0.0.1 -p "$port" -t orvo/ui/config -C 1 -W 5 2>/dev/null | grep -q '"displayOffMin": 5' &&
            return 0
        sleep 0.2
    done
    fail "the printed settings change was not stored"
}

# Runs the script for a lane in a run folder until Ctrl-C, with the passage when asked.
desk() {
    lane=$1
    local folder=$2 passage=$3 option=--entry idle=DispenseScreen message="Press button to issue card" at shotAt
    if [ "$lane" = exit ]; then
        option=--exit
        idle=CollectScreen
        message="Insert your card"
    fi
    out=$top/$folder.$lane.out
    : >"$out"
    "$src/scripts/run" "$option" --build-dir "$build" --run-dir "$top/$folder" --headless >"$out" 2>&1 &
    scriptPid=$!

    at=$(waitLine "^run: the terminal is registered" 0 120) || fail "the terminal did not register"
    port=$(sed -n 's/^run: .* lane; broker on 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$out")
    # With a kept registration the idle screen may come before the back office's answer.
    shotAt=$(expectShot 0 "$idle" "$message") || exit 1
    [ "$shotAt" -gt "$at" ] && at=$shotAt

    if [ "$passage" = 1 ]; then
        # The truck on the loop: the session collects its data (and at the entry lane waits for the button).
        step 1
        local collecting="-> \(2\)DataCollect"
        [ "$lane" = entry ] && collecting="-> \(3\)WaitUser"
        for _ in $(seq 150); do
            grep -q -E -- "$collecting" "$top/$folder/program.log" && break
            sleep 0.2
        done
        grep -q -E -- "$collecting" "$top/$folder/program.log" || fail "the truck on the loop started no passage"
        if [ "$lane" = entry ]; then
            # The button; the card comes out and the driver takes it after a moment, the barrier opens and closes by
            # itself.
            step 2
            at=$(expectShot "$at" "Success-Please-collect-your-card" "Please collect your card") || exit 1
            at=$(expectShot "$at" "Success-Thank-you" "Thank you") || exit 1
            expectHeard weighing passages 120
        else
            # The driver's card: read, allowed out by the service bus, kept in the box; the barrier opens.
            step 2
            at=$(expectShot "$at" "Success-Thank-you" "Thank you") || exit 1
        fi
        expectHeard card-bo accepted 120
        at=$(expectShot "$at" "$idle" "$message") || exit 1
        channelExamples "$top/$folder/program.log"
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
    done <"$top/$folder/pids"
    echo "desk smoke test, $lane lane: nothing left after Ctrl-C"
    checkShots "$top/$folder"
}

desk entry entry 1
grep -q "first run in this folder" "$top/entry.entry.out" || { lane=entry; fail "the first run said nothing of the registration"; }
desk exit exit 1
# Again in the entry lane's folder: the registration is kept, and the terminal comes online without "Not Registered".
desk entry entry 0
if grep -q -E "first run in this folder|TERMINAL REGISTERED" "$top/entry.entry.out" "$top/entry/program.log"; then
    lane=entry
    fail "the second run registered again"
fi
rm -rf "$top"
