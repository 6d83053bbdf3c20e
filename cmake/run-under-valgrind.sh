#!/bin/sh
# Runs the demonstration, then every test of a build, under one of valgrind's
# tools, and fails when the tool reports an error (or, for memcheck, a leak).
# The tests run through ctest's memory check, which starts each test
# executable under valgrind; programs that a test starts in turn run without it.
# Usage: run-under-valgrind.sh memcheck|helgrind|drd BUILD_DIR [CTEST_ARGUMENT...]
set -eu
if [ $# -lt 2 ]; then
    echo "usage: $0 memcheck|helgrind|drd BUILD_DIR [CTEST_ARGUMENT...]" >&2
    exit 2
fi
tool=$1 build=$2
shift 2
case $tool in
    memcheck) options="--tool=memcheck --leak-check=full --error-exitcode=1" ;;
    helgrind | drd) options="--tool=$tool --error-exitcode=1" ;;
    *)
        echo "$0: unknown tool: $tool" >&2
        exit 2
        ;;
esac
# The race detectors see the hand-overs made through atomics only where the
# build describes them (MPD_VALGRIND_ANNOTATIONS); without that they report
# races that are none.
if [ "$tool" != memcheck ] && ! grep -qiE '^MPD_VALGRIND_ANNOTATIONS:[a-z]*=(on|yes|true|y|1)$' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "$0: $build was not configured with -DMPD_VALGRIND_ANNOTATIONS=ON, which $tool needs:" \
        "build the preset linux-valgrind (cmake --preset linux-valgrind && cmake --build --preset linux-valgrind)" >&2
    exit 2
fi
valgrind=$(command -v valgrind)
# Reports from the standard library's own synchronisation, which the tools
# cannot follow (see the file).
options="$options --suppressions=$(cd "$(dirname "$0")" && pwd)/valgrind.supp"

# Only what valgrind reports reaches the terminal; the tests check the output.
"$valgrind" $options -q "$build/bin/message-passing-demo" >/dev/null
echo "message-passing-demo: no error under $tool"

cd "$build"
exec ctest -T memcheck --output-on-failure \
    --overwrite MemoryCheckCommand="$valgrind" \
    --overwrite MemoryCheckCommandOptions="$options" "$@"
