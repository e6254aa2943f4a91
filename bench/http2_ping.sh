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

BENCH_NAME=http2_ping
BENCH_TOOLS="h2load nginx curl"
CURL_PROTOCOL=(--http2-prior-knowledge)
# shellcheck source=lib/common.sh
source bench/lib/common.sh

# ---- Starting both servers ----------------------------------------------------------------

NGINX_LISTEN_OPTIONS=" http2"
NGINX_WORKER_CONNECTIONS=1024
NGINX_MAIN_EXTRA=""
# shellcheck source=lib/start_servers.sh
source bench/lib/start_servers.sh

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
