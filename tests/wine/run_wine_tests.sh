#!/usr/bin/env bash
# Runs the Windows build of the service under Wine's service manager and tests it from Linux
# as a user meets it: registered with sc, started and stopped by the manager, spoken to over
# real sockets on 127.0.0.1:47890 by real clients (service_test.py holds the cases).
#
# Usage: tests/wine/run_wine_tests.sh [BUILD_DIR]    (default: build/windows, built first)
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

status=0
QUILLMAR_WINDOWS_BUILD=$build QUILLMAR_WINE_WORK=$work \
  timeout 1200 python3 "$root/tests/wine/service_test.py" || status=$?
if [ "$status" -ne 0 ]; then
  echo "---- what Wine's service manager and the services wrote (errors only):" >&2
  grep -v -e nodrv_CreateWindow -e initialize_systray -e wine32 -e multiarch \
    -e 'dpkg --add-architecture' -e 'apt-get install' "$work/services.log" | tail -n 40 >&2 || true
fi
exit "$status"
