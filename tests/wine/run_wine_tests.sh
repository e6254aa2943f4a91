#!/usr/bin/env bash
# Runs the Windows build of the service under Wine's service manager and tests it from Linux
# as a user meets it: registered with sc, started and stopped by the manager, spoken to over
# real sockets on 127.0.0.1:47890 by real clients. service_test.py holds the Windows cases;
# then the black-box HTTP/1 and HTTP/2 suites of the POSIX build's e2e_tests run against the
# Windows service, with wine_service.py as their service host.
#
# Usage: tests/wine/run_wine_tests.sh [WINDOWS_BUILD [POSIX_BUILD]]
#   WINDOWS_BUILD  the mingw build tree (default: build/windows, built first)
#   POSIX_BUILD    a native build tree holding tests/e2e_tests (default: build/debug, built
#                  first)
#   QUILLMAR_WINE_KEEP=1  keep the prefix and the logs (the path is printed at the end)
#
# Each run gets a fresh Wine prefix (about 8 s and 700 MB), removed at the end. Every Wine
# command runs under a time limit with its output in a file: a wine command whose output goes
# into a shell pipe can hang the shell, because wineserver and the services it starts keep
# the pipe open. Port 47890 is shared with the POSIX tests: the cases wait (bounded) until it
# is free before they start the service.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-}
if [ -z "$build" ]; then
  build=$root/build/windows
  cmake --preset windows -S "$root" >/dev/null
  cmake --build --preset windows >/dev/null
fi
build=$(cd "$build" && pwd)
posix_build=${2:-}
if [ -z "$posix_build" ]; then
  posix_build=$root/build/debug
  cmake --preset debug -S "$root" >/dev/null
  cmake --build --preset debug --target e2e_tests >/dev/null
fi
posix_build=$(cd "$posix_build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-wine.XXXXXX")
export WINEPREFIX=$work/prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installers in a fresh prefix: the service needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="

cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  if [ "${QUILLMAR_WINE_KEEP:-0}" = 1 ]; then
    echo "run_wine_tests.sh: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# A persistent wineserver, detached from this shell's standard streams.
setsid wineserver -p </dev/null >/dev/null 2>&1 &
# The service manager and the services it starts inherit wineboot's output: their errors
# (an unhandled exception in the service, say) land in services.log.
if ! timeout 180 wine wineboot -i </dev/null >"$work/services.log" 2>&1; then
  echo "run_wine_tests.sh: wineboot failed or timed out" >&2
  tail -n 20 "$work/services.log" >&2
  exit 1
fi

# On a loaded machine a service process can take longer to reach the manager than Wine's
# manager waits by default, and the start fails with 1053. ServicesPipeTimeout (read by the
# manager when it starts, on Windows too) gives it a minute; the manager is restarted for it.
timeout 60 wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout \
  /t REG_DWORD /d 60000 /f </dev/null >"$work/reg.txt" 2>&1
timeout 30 wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true
setsid wineserver -p </dev/null >/dev/null 2>&1 &
timeout 180 wine wineboot </dev/null >>"$work/services.log" 2>&1

# A fresh prefix's desktop process starts RpcSs in the background, and while that start is
# under way the manager refuses other starts (1053, 1055). Wait for it to settle.
for _ in $(seq 1 30); do
  timeout 30 wine sc query RpcSs </dev/null >"$work/rpcss.txt" 2>&1 || true
  grep -q RUNNING "$work/rpcss.txt" && break
  sleep 2
done

export QUILLMAR_WINDOWS_BUILD=$build QUILLMAR_WINE_WORK=$work
status=0
echo "==== the unit tests, built for Windows"
timeout 600 wine "$build/wine/unit_tests.exe" --gtest_brief=1 </dev/null >"$work/unit_tests.txt" 2>&1 ||
  status=$?
cat "$work/unit_tests.txt"

echo "==== the Windows service under Wine's service manager"
timeout 1200 python3 "$root/tests/wine/service_test.py" || status=$?

# The same black-box suites as the POSIX build's, through wine_service.py. Wine's drive Z:
# is the Linux root, so the files the suites make are named to the service through it.
echo "==== the black-box HTTP suites against the Windows service"
QUILLMAR_SERVICE_HOST="python3 $root/tests/wine/wine_service.py" \
  QUILLMAR_SERVICE_TEST_CHILD=$build/wine/quillmar-test-child.exe QUILLMAR_SERVICE_DRIVE=Z: \
  timeout 2400 "$posix_build/tests/e2e_tests" --gtest_filter='HttpSurfaceTest.*:Http2*' \
  --gtest_brief=1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "---- what Wine's service manager and the services wrote (errors only):" >&2
  grep -v -e nodrv_CreateWindow -e initialize_systray -e wine32 -e multiarch \
    -e 'dpkg --add-architecture' -e 'apt-get install' "$work/services.log" | tail -n 40 >&2 || true
fi
exit "$status"
