#!/bin/sh
# Runs a Windows program under Wine, in a prefix of the given architecture
# that is made on first use (once, however many tests start at the same time).
# Usage: run-under-wine.sh win32|win64 PREFIX PROGRAM [ARGUMENT...]
set -eu
export WINEARCH="$1" WINEPREFIX="$2"
shift 2
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: these programs need neither, and a prefix is made faster.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# Debian's wine command starts a 64-bit program through a 32-bit loader and a
# start.exe in between; its 64-bit loader runs the program itself.
loader=wine
if [ "$WINEARCH" = win64 ]; then
    for candidate in /usr/lib/wine/wine64 wine64; do
        if command -v "$candidate" >/dev/null 2>&1; then loader=$candidate; break; fi
    done
fi

# The first program of a Wine session starts the wineserver and Wine's own
# system processes, and they keep its standard output and error open. Start
# them from here, without those, or whoever reads the program's output to its
# end (ctest does) would wait for them until they exit.
# The lock serialises this among tests that start together; what it starts
# must not inherit the lock's descriptor, or the lock lives as long as they do.
mkdir -p "$(dirname "$WINEPREFIX")"
(
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot --init </dev/null >/dev/null 2>&1 9>&-
        wineserver --wait 9>&-
    fi
    wineserver --persistent=30 </dev/null >/dev/null 2>&1 9>&- || true
    "$loader" wineboot.exe </dev/null >/dev/null 2>&1 9>&- || true
) 9>"$WINEPREFIX.lock"

exec "$loader" "$@"
