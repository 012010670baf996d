#!/usr/bin/env bash
# Builds the Windows program (scripts/build-windows.sh) and runs its tests under Wine: the unit
# tests, then the integration suites against the .exe. Extra arguments go to pytest (e.g. -k).
set -euo pipefail
cd "$(dirname "$0")/.."
# Built in the machine's network (a first build fetches packages); then this script runs again
# in a network of its own, Wine server and all: Wine makes a program's sockets in the Wine
# server, so the server, the programs and the tests' peers must share one namespace, and the
# fixed ports of the zentavo_testhosts build are then never held by another test run.
if [ "${ZENTAVO_WINDOWS_TESTS_NETWORK:-}" != private ]; then
  bash scripts/build-windows.sh
  ZENTAVO_WINDOWS_TESTS_NETWORK=private exec scripts/in-private-network.sh bash scripts/test-windows.sh "$@"
fi

build=$(cd "${BUILD_DIR:-build-windows}" && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# One fixed prefix and TMPDIR: Wine keeps one server per prefix (found through TMPDIR), and
# the persistent server started below makes each run of a program cost a fraction of a second.
export WINEPREFIX="$build/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export TMPDIR="$build/tmp"
mkdir -p "$TMPDIR"
# The persistent server is started first, with its output thrown away: a server that is already
# running (one that wineboot started, or one left by an earlier run) cannot be made persistent,
# and once it exits after its few idle seconds the next test's program starts another that
# writes its own complaints into that test's stderr.
mkdir -p "$WINEPREFIX"
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true
"$wineserver" -p </dev/null >/dev/null 2>&1
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
fi
# The first program of a session starts Wine's background services, which keep the handles it
# was given; started here with none, so no test's output pipe is held open by them.
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
# A fresh prefix finishes setting itself up on the first real program; done here, not inside
# the first test's time limit.
"$wine" "$build/zentavo.exe" --version </dev/null >/dev/null 2>&1 || true
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT

# The integration suites run the .exe through a wrapper that looks like a native program to
# them; it fixes Wine's settings, since each test hands the program an environment of its own.
for name in zentavo zentavo_testhosts; do
  cat >"$build/$name-wine" <<WRAPPER
#!/bin/sh
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' TMPDIR='$TMPDIR'
exec '$wine' '$build/$name.exe' "\$@"
WRAPPER
  chmod +x "$build/$name-wine"
done

status=0
ctest --test-dir "$build" --output-on-failure -j2 -R '^unit[.]' || status=1

integration() {
  ZENTAVO_PLATFORM=windows ZENTAVO_BIN="$build/zentavo-wine" \
    ZENTAVO_TESTHOSTS_BIN="$build/zentavo_testhosts-wine" ZENTAVO_BUILD_DIR="$build" \
    /usr/bin/python3 -m pytest -q -l -o cache_dir="$build/pytest-cache" tests/integration "$@"
}
# Under Wine a row now and then misses its time limit while the emulated system is busy
# (seen on a fresh prefix); a row that fails twice is a real failure.
if ! integration --cache-clear "$@"; then
  echo "test-windows.sh: running the failed rows once more"
  integration --last-failed --last-failed-no-failures none "$@" || status=1
fi
exit "$status"
