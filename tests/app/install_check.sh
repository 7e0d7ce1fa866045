#!/usr/bin/env bash
# The installed program: `cmake --install` into a fresh prefix gives exactly the program and the cameras' settings file
# beside it (no simulator, no test), and the installed program starts from there and answers --version, also where
# no display can be reached.
#
#   install_check.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

expected=$'cameraSettings.json\nprax-terminal-ui'
found=$(cd "$prefix" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
if [ "$found" != "$expected" ]; then
    printf 'install_check: the prefix holds\n%s\nnot\n%s\n' "$found" "$expected" >&2
    exit 1
fi
[ -x "$prefix/prax-terminal-ui" ] || { echo "install_check: the program is not executable" >&2; exit 1; }
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$prefix/cameraSettings.json"

# Started from elsewhere, as a service starts it, without a display.
out=$(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/prax-terminal-ui" --version)
if [ "$out" != "prax-terminal-ui 0.0.13-8-z98i6riv" ]; then
    echo "install_check: --version said: $out" >&2
    exit 1
fi
echo "install_check: $prefix held the program and its settings file; --version said: $out"
