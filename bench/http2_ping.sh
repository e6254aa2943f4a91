#!/usr/bin/env bash
# GET /ping over HTTP/2 (cleartext, prior knowledge): the service against a private nginx
# serving the same reply.
#
# Both servers answer GET /ping on 127.0.0.1 with the same 64-byte text/plain; charset=utf-8
# body (the approved program's SHA-256 digest in hex): the service on 47890, started the way
# a service manager starts it (through quillmar-runner), and an nginx from Debian's packages
# on 47892 (BENCH_NGINX_PORT) with a cleartext HTTP/2 listener, its configuration generated
# into a temporary directory: one worker per logical processor, no access log, no limit on
# requests per connection that a run could reach.
#
# The run:
#   1. installs what it needs (scripts/setup.sh bench), builds the service (release preset)
#      and starts both servers; checks that both answer the same body over HTTP/2;
#   2. h2load, GET /ping, for every combination of 1 and 10 connections (BENCH_CONNECTIONS)
#      with 1 and 10 concurrent streams each (BENCH_STREAMS), threads = min(2, connections),
#      BENCH_DURATION (10) seconds per run after a one-second warm-up, alternating service
#      and nginx at each step;
#   3. prints the table with the ratio, then stops everything it started and removes its
#      files.
#
# h2load and both servers share this machine's processors, so the figures are relative and
# noisy: compare the ratio, not the absolute numbers. Nothing here fails on a slow result;
# the script fails only when it cannot build or start something.
#
# Settings (environment): BENCH_DURATION=10, BENCH_CONNECTIONS="1 10", BENCH_STREAMS="1 10",
# BENCH_NGINX_PORT=47892, BENCH_SKIP_SETUP=1 (do not run scripts/setup.sh),
# BENCH_SKIP_BUILD=1 (use the binaries already in build/release).
set -uo pipefail
cd "$(dirname "$0")/.."

readonly DURATION="${BENCH_DURATION:-10}"
readonly CONNECTIONS="${BENCH_CONNECTIONS:-1 10}"
readonly STREAMS="${BENCH_STREAMS:-1 10}"
readonly SERVICE_PORT=47890
readonly NGINX_PORT="${BENCH_NGINX_PORT:-47892}"
readonly HOST=127.0.0.1
readonly BUILD_DIR=build/release
readonly WARMUP_SECONDS=1

say() { echo "http2_ping: $*" >&2; }
die() { say "$*"; exit 1; }
notes=()  # anything worth a look, printed after the table
note() { notes+=("$*"); say "$*"; }

for n in $DURATION $NGINX_PORT $CONNECTIONS $STREAMS; do
  [[ "$n" =~ ^[0-9]+$ ]] || die "settings must be whole numbers (got '$n')"
done

# ---- Stopping everything, whatever happens ------------------------------------------------

tmp=""
child=""  # the long-running command of the moment (see bounded)
runner_pid=""
service_pid=""
nginx_pid=""
nginx_workers=""

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}

# True while process $1 still runs program $2 (guards against a reused pid).
runs() { [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]; }

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null
    wait_gone "$child" 50 || kill -KILL "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -TERM "$nginx_pid" 2>/dev/null
    if ! wait_gone "$nginx_pid" 50; then
      say "nginx did not stop within 5 s: killing it and its workers"
      local worker
      for worker in $nginx_workers; do runs "$worker" nginx && kill -KILL "$worker"; done
      kill -KILL "$nginx_pid" 2>/dev/null
    fi
    wait "$nginx_pid" 2>/dev/null
  fi
  if [ -n "$runner_pid" ] && kill -0 "$runner_pid" 2>/dev/null; then
    kill -TERM "$runner_pid" 2>/dev/null
    if ! wait_gone "$runner_pid" 100; then
      say "the runner did not stop within 10 s: killing it and the service"
      [ -n "$service_pid" ] && runs "$service_pid" quillmar-helper && kill -KILL "$service_pid"
      kill -KILL "$runner_pid" 2>/dev/null
    fi
    wait "$runner_pid" 2>/dev/null
  fi
  if [ -n "$service_pid" ] && runs "$service_pid" quillmar-helper; then
    say "the service (pid $service_pid) outlived the runner: killing it"
    kill -KILL "$service_pid" 2>/dev/null
  fi
  [ -n "$tmp" ] && rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command with a time limit, in the background so that a signal to this script is
# acted on at once (a foreground command would first have to end).
bounded() {  # seconds, command...
  local seconds=$1 rc
  shift
  timeout -k 5 "$seconds" "$@" &
  child=$!
  wait "$child"
  rc=$?
  child=""
  return "$rc"
}

tmp="$(mktemp -d "${TMPDIR:-/tmp}/http2_ping.XXXXXX")" || die "cannot create a temporary directory"

# ---- Tools and build ----------------------------------------------------------------------

if [ "${BENCH_SKIP_SETUP:-0}" != 1 ]; then
  scripts/setup.sh bench || die "scripts/setup.sh bench failed"
fi
for tool in h2load nginx curl; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh bench installs it)"
done

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
  say "building (release preset)"
  # Only the two programs the benchmark runs, so that tests being edited cannot stop it.
  if ! { bounded 900 cmake --preset release && bounded 900 cmake --build --preset release \
           --target quillmar-helper quillmar-runner; } >"$tmp/build.log" 2>&1; then
    tail -n 20 "$tmp/build.log" >&2
    die "the release build failed (see above)"
  fi
fi
for program in quillmar-helper quillmar-runner; do
  [ -x "$BUILD_DIR/$program" ] || die "$BUILD_DIR/$program is missing"
done

# ---- Starting both servers ----------------------------------------------------------------

for port in "$SERVICE_PORT" "$NGINX_PORT"; do
  if curl -s -o /dev/null --max-time 2 "http://$HOST:$port/" 2>/dev/null ||
     curl -s -o /dev/null --max-time 2 --http2-prior-knowledge "http://$HOST:$port/" 2>/dev/null; then
    die "something already answers on $HOST:$port: stop it first"
  fi
done

say "starting the service"
"$BUILD_DIR/quillmar-runner" "$BUILD_DIR/quillmar-helper" 2>"$tmp/runner.log" &
runner_pid=$!
for ((i = 0; i < 150; i++)); do
  grep -q "is running" "$tmp/runner.log" && break
  kill -0 "$runner_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "is running" "$tmp/runner.log"; then
  cat "$tmp/runner.log" >&2
  die "the service did not report ready within 15 s"
fi
service_pid="$(sed -n 's/.*is running (pid \([0-9]*\)).*/\1/p' "$tmp/runner.log" | head -n 1)"
[ -n "$service_pid" ] || service_pid="$(pgrep -P "$runner_pid" | head -n 1)"

fetch() {  # url, file prefix: writes .head and .body; prints the status code
  curl -sS --http2-prior-knowledge --max-time 5 -o "$2.body" -D "$2.head" -w '%{http_code}' "$1"
}
status="$(fetch "http://$HOST:$SERVICE_PORT/ping" "$tmp/service")" ||
  die "GET /ping over HTTP/2 on the service failed"
[ "$status" = 200 ] || die "GET /ping on the service answered $status"
body="$(cat "$tmp/service.body")"
[[ "$body" =~ ^[0-9a-f]{64}$ ]] || die "the service's /ping body is not 64 hex digits: '$body'"

say "starting nginx"
processors="$(getconf _NPROCESSORS_ONLN 2>/dev/null || nproc)"
temp_paths=""
for module in proxy fastcgi uwsgi scgi; do
  nginx -V 2>&1 | grep -q -- "--without-http_${module}_module" && continue
  temp_paths+="  ${module}_temp_path $tmp/nginx-$module;"$'\n'
done
cat >"$tmp/nginx.conf" <<EOF
# Generated by bench/http2_ping.sh; lives only for one run.
daemon off;
master_process on;
worker_processes $processors;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;

events {
  worker_connections 1024;
}

http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path $tmp/nginx-body;
$temp_paths
  server {
    listen $HOST:$NGINX_PORT http2;
    location = /ping {
      default_type "text/plain; charset=utf-8";
      return 200 "$body";
    }
    location / {
      return 404;
    }
  }
}
EOF
nginx -t -q -e "$tmp/nginx-error.log" -p "$tmp" -c "$tmp/nginx.conf" 2>"$tmp/nginx-check.log" || {
  cat "$tmp/nginx-check.log" >&2
  die "nginx refuses the generated configuration"
}
nginx -e "$tmp/nginx-error.log" -p "$tmp" -c "$tmp/nginx.conf" 2>>"$tmp/nginx-error.log" &
nginx_pid=$!
for ((i = 0; i < 100; i++)); do
  nginx_workers="$(pgrep -P "$nginx_pid" | tr '\n' ' ')"
  if [ "$(echo $nginx_workers | wc -w)" -ge "$processors" ] &&
     curl -s -o /dev/null --http2-prior-knowledge --max-time 1 "http://$HOST:$NGINX_PORT/ping"; then
    break
  fi
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$nginx_pid" 2>/dev/null || { cat "$tmp/nginx-error.log" >&2; die "nginx did not start"; }
status="$(fetch "http://$HOST:$NGINX_PORT/ping" "$tmp/nginx")" ||
  die "GET /ping over HTTP/2 on nginx failed"
[ "$status" = 200 ] || die "GET /ping on nginx answered $status"
if cmp -s "$tmp/service.body" "$tmp/nginx.body"; then
  say "both answer the same body: $body"
else
  die "the bodies differ: service '$body', nginx '$(cat "$tmp/nginx.body")'"
fi
content_type() { tr -d '\r' <"$1" | sed -n 's/^[Cc]ontent-[Tt]ype: *//p'; }
if [ "$(content_type "$tmp/service.head")" != "$(content_type "$tmp/nginx.head")" ]; then
  note "content types differ: service '$(content_type "$tmp/service.head")'," \
       "nginx '$(content_type "$tmp/nginx.head")'"
fi

service_alive() {
  kill -0 "$service_pid" 2>/dev/null && return 0
  note "the service (pid $service_pid) is no longer running: $(tail -n 3 "$tmp/runner.log" | tr '\n' ' ')"
  return 1
}

# ---- Throughput and latency ---------------------------------------------------------------

# h2load's mean request time ("812us", "1.23ms", "2.00s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v == "") { print "n/a"; exit }
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000
    printf "%.3f ms\n", n }'
}

run_h2load() {  # server, url, connections, streams, output file
  local threads=$(($3 < 2 ? $3 : 2))
  bounded $((DURATION + WARMUP_SECONDS + 30)) h2load -c "$3" -m "$4" -t "$threads" \
    -D "$DURATION" --warm-up-time="$WARMUP_SECONDS" -T 5 "$2" >"$5" 2>&1
  local summary codes
  summary="$(sed -n 's/^requests: //p' "$5")"
  codes="$(sed -n 's/^status codes: //p' "$5")"
  if [ -z "$summary" ]; then
    note "$1, $3x$4: h2load reported nothing: $(tail -n 2 "$5" | tr '\n' ' ')"
    return
  fi
  [[ "$summary" =~ \ 0\ failed,\ 0\ errored,\ 0\ timeout ]] || note "$1, $3x$4: $summary"
  [[ "$codes" =~ ^[0-9]+\ 2xx,\ 0\ 3xx,\ 0\ 4xx,\ 0\ 5xx ]] || note "$1, $3x$4: status codes $codes"
}

rate() { sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$1"; }
mean() { to_ms "$(awk '$1 == "time" && $3 == "request:" {print $6}' "$1")"; }

service_url="http://$HOST:$SERVICE_PORT/ping"
nginx_url="http://$HOST:$NGINX_PORT/ping"

table="$(printf '  %11s %8s %16s %14s %8s %14s %14s\n' connections streams "service req/s" \
  "nginx req/s" ratio "service mean" "nginx mean")"
for c in $CONNECTIONS; do
  [ "$c" -gt 0 ] || continue
  for m in $STREAMS; do
    [ "$m" -gt 0 ] || continue
    say "h2load: $c connections x $m streams, ${DURATION} s each"
    run_h2load service "$service_url" "$c" "$m" "$tmp/h2load-service-$c-$m.txt"
    service_alive
    run_h2load nginx "$nginx_url" "$c" "$m" "$tmp/h2load-nginx-$c-$m.txt"
    s_rate="$(rate "$tmp/h2load-service-$c-$m.txt")"
    n_rate="$(rate "$tmp/h2load-nginx-$c-$m.txt")"
    ratio="$(awk -v s="$s_rate" -v n="$n_rate" 'BEGIN { if (s == "" || n + 0 == 0) print "n/a"; else printf "%.2f\n", s / n }')"
    table+=$'\n'"$(printf '  %11s %8s %16s %14s %8s %14s %14s' "$c" "$m" "${s_rate:-n/a}" \
      "${n_rate:-n/a}" "$ratio" "$(mean "$tmp/h2load-service-$c-$m.txt")" \
      "$(mean "$tmp/h2load-nginx-$c-$m.txt")")"
  done
done
service_alive

# ---- Results ------------------------------------------------------------------------------

echo
echo "GET /ping over HTTP/2 (prior knowledge), $processors logical processors," \
     "h2load threads = min(2, connections), ${DURATION} s per run"
echo "$table"
echo "  (ratio: service / nginx; mean: h2load's mean time for request)"
if [ ${#notes[@]} -gt 0 ]; then
  echo
  echo "Notes:"
  printf '  - %s\n' "${notes[@]}"
fi
if grep -qiE 'error|fatal|panic|abort' "$tmp/runner.log"; then
  echo
  echo "The service's standard error mentions an error:"
  sed 's/^/  /' "$tmp/runner.log"
fi
exit 0
