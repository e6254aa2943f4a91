#!/usr/bin/env bash
# One run of the launcher benchmarks: hash throughput, capture rate and start latency,
# each beside a bare baseline. Prints figures; never fails on slow results.
# Usage: bench/launcher.sh   (from anywhere; builds what it needs)
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HERE="$ROOT/bench/launcher"
REL="$ROOT/build/release"
BL="$ROOT/build/bench-launch"
PORT=47890
TMP="$(mktemp -d "${TMPDIR:-/tmp}/quillmar-launcher-bench.XXXXXX")"
RUNNER_PID=""

cleanup() {
  if [[ -n "$RUNNER_PID" ]] && kill -0 "$RUNNER_PID" 2>/dev/null; then
    kill -TERM "$RUNNER_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$RUNNER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$RUNNER_PID" 2>/dev/null
    wait "$RUNNER_PID" 2>/dev/null
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "launcher.sh: $*" >&2; exit 1; }
port_busy() { ss -ltnH "sport = :$PORT" 2>/dev/null | grep -q .; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

cd "$ROOT" || die "no repository"

# ---- builds ---------------------------------------------------------------------------
echo "== building (release preset, helpers) =="
if [[ ! -f "$REL/build.ninja" ]]; then cmake --preset release >/dev/null || die "configure failed"; fi
cmake --build --preset release --target quillmar_core quillmar-helper quillmar-runner >/dev/null \
  || die "release build failed"
LIB="$REL/src/libquillmar_core.a"
CXX="${CXX:-g++}"; CC="${CC:-gcc}"
CXXFLAGS=(-std=c++20 -O2 -I"$ROOT/src")
LIBS=("$LIB" -lcrypto -lnghttp2 -pthread)
"$CXX" "${CXXFLAGS[@]}" "$HERE/hash_driver.cpp" "${LIBS[@]}" -o "$TMP/hash_driver" || die "hash_driver"
"$CXX" "${CXXFLAGS[@]}" "$HERE/capture_driver.cpp" "${LIBS[@]}" -o "$TMP/capture_driver" || die "capture_driver"
"$CXX" "${CXXFLAGS[@]}" "$HERE/spawn_driver.cpp" "${LIBS[@]}" -o "$TMP/spawn_driver" || die "spawn_driver"
"$CC" -O2 "$HERE/line_writer.c" -o "$TMP/line_writer" || die "line_writer"
# The approved program lives at a fixed path so its digest (and the bench build) stays put.
mkdir -p "$BL/bench-bin"
"$CC" -O2 "$HERE/sleep_forever.c" -o "$TMP/sleep_forever" || die "sleep_forever"
SLEEPER="$BL/bench-bin/sleep_forever"
cmp -s "$TMP/sleep_forever" "$SLEEPER" 2>/dev/null || cp "$TMP/sleep_forever" "$SLEEPER"
if [[ ! -f "$BL/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BL" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUILLMAR_APPROVED_PROGRAM="$SLEEPER" -DQUILLMAR_BUILD_TESTS=OFF >/dev/null || die "bench configure failed"
fi
cmake --build "$BL" --target quillmar-helper quillmar-runner >/dev/null || die "bench build failed"

# ---- 1. hash throughput -----------------------------------------------------------------
SECONDS=0
echo "== 1. hash throughput (1 GiB, best of 3) =="
BIG="$TMP/big.bin"
head -c 1G /dev/urandom >"$BIG" || die "cannot write 1 GiB test file"
SIZE=$(stat -c %s "$BIG")
cat "$BIG" >/dev/null  # warm the page cache
best_openssl=""
for _ in 1 2 3; do
  t0=$(date +%s.%N); openssl dgst -sha256 "$BIG" >"$TMP/openssl.out"; t1=$(date +%s.%N)
  s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  best_openssl=$(awk -v a="$best_openssl" -v b="$s" 'BEGIN { if (a == "" || b < a) print b; else print a }')
done
read -r best_service service_digest < <("$TMP/hash_driver" "$BIG" 3)
openssl_digest=$(awk '{ print $NF }' "$TMP/openssl.out")
[[ "$openssl_digest" == "$service_digest" ]] || echo "WARNING: digests differ ($openssl_digest vs $service_digest)"
mbs_openssl=$(awk -v n="$SIZE" -v s="$best_openssl" 'BEGIN { printf "%.1f", n / 1e6 / s }')
mbs_service=$(awk -v n="$SIZE" -v s="$best_service" 'BEGIN { printf "%.1f", n / 1e6 / s }')
rm -f "$BIG"

# ---- 2. capture rate --------------------------------------------------------------------
echo "   (${SECONDS} s)"
echo "== 2. capture rate (10M lines, best of 2) =="
LINES=10000000
read -r lps_service lps_bare cap_s cap_b < <("$TMP/capture_driver" "$TMP/line_writer" "$LINES" 2)

# ---- 3. start latency -------------------------------------------------------------------
echo "   (${SECONDS} s)"
echo "== 3. start latency (50 starts) =="
waited=0
while port_busy && (( waited < 120 )); do sleep 1; waited=$((waited + 1)); done
echo "   waited ${waited} s for port $PORT"
start_ok=1
if port_busy; then
  echo "port $PORT still held after 120 s; skipping the service start figures"
  start_ok=0
else
  "$BL/quillmar-runner" "$BL/quillmar-helper" >"$TMP/runner.log" 2>&1 &
  RUNNER_PID=$!
  for _ in $(seq 100); do port_busy && break; sleep 0.1; done
  echo "   port free after waiting; service started (${SECONDS} s)"
  port_busy || { echo "service did not come up:"; cat "$TMP/runner.log"; start_ok=0; }
fi
# On a machine with few processors the client's wake-up for the reply often lands on the
# processor where the new program is still loading its libraries, and waits for it (seen
# with perf sched: ~0.4 ms). A real-time client takes the processor at once, so its figure is
# the service's; both are shown.
rt=(); chrt -f 1 true 2>/dev/null && rt=(chrt -f 1)
if (( start_ok )); then
  read -r st_median st_p99 st_fail st_trip < <(python3 "$HERE/start_client.py" "$SLEEPER" 50)
  if (( ${#rt[@]} )); then
    read -r rt_median rt_p99 rt_fail rt_trip < <("${rt[@]}" python3 "$HERE/start_client.py" "$SLEEPER" 50)
  fi
else
  st_median=0; st_p99=0; st_fail=na; st_trip=0
fi
read -r h_median sp_median < <("$TMP/spawn_driver" "$SLEEPER" 50)
bound=$(awk -v h="$h_median" -v s="$sp_median" 'BEGIN { printf "%.6f", h + 1.5 * s }')

# ---- report -----------------------------------------------------------------------------
echo
echo "Hash throughput (1 GiB, page cache warm, best of 3)"
printf "  %-28s %12s\n" "openssl dgst -sha256" "$mbs_openssl MB/s"
printf "  %-28s %12s\n" "service file_sha256_hex" "$mbs_service MB/s"
printf "  %-28s %12s   (goal >= 0.9)\n" "ratio service/openssl" "$(ratio "$mbs_service" "$mbs_openssl")"
echo
echo "Capture rate ($LINES lines + final line, best of 2)"
printf "  %-28s %14s lines/s  (%s s)\n" "service launch+capture" "$lps_service" "$cap_s"
printf "  %-28s %14s lines/s  (%s s)\n" "bare pipe+deque reader" "$lps_bare" "$cap_b"
printf "  %-28s %14s   (goal >= 0.5)\n" "ratio service/bare" "$(ratio "$lps_service" "$lps_bare")"
echo
echo "Start latency (POST /start -> child running, 50 starts, failures: $st_fail)"
ms() { awk -v s="$1" 'BEGIN { printf "%.3f ms", s * 1000 }'; }
printf "  %-28s %14s\n" "start median" "$(ms "$st_median")"
printf "  %-28s %14s\n" "start p99" "$(ms "$st_p99")"
printf "  %-28s %14s\n" "GET /logs round trip (med.)" "$(ms "$st_trip")"
if [[ -n "${rt_median:-}" ]]; then
  printf "  %-28s %14s   (failures: %s)\n" "start median, RT client" "$(ms "$rt_median")" "$rt_fail"
  printf "  %-28s %14s\n" "start p99, RT client" "$(ms "$rt_p99")"
  printf "  %-28s %14s\n" "GET /logs trip, RT client" "$(ms "$rt_trip")"
  inside=$(awk -v m="$rt_median" -v t="$rt_trip" 'BEGIN { printf "%.6f", m - t }')
  printf "  %-28s %14s\n" "RT start minus round trip" "$(ms "$inside")"
fi
printf "  %-28s %14s\n" "hash of program (median)" "$(ms "$h_median")"
printf "  %-28s %14s\n" "posix_spawn (median)" "$(ms "$sp_median")"
printf "  %-28s %14s\n" "bound hash + 1.5*spawn" "$(ms "$bound")"
verdict=$(awk -v m="$st_median" -v b="$bound" 'BEGIN { print (m > 0 && m <= b) ? "within bound" : "above bound" }')
printf "  %-28s %14s\n" "start median vs bound" "$verdict"
if [[ -n "${inside:-}" ]]; then
  verdict=$(awk -v m="$inside" -v b="$bound" 'BEGIN { print (m > 0 && m <= b) ? "within bound" : "above bound" }')
  printf "  %-28s %14s\n" "RT start - trip vs bound" "$verdict"
fi
exit 0
