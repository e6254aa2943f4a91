#!/usr/bin/env bash
# GET /ping: the service against a private nginx serving the same reply.
#
# Both servers answer GET /ping on 127.0.0.1 with the same 64-byte text/plain; charset=utf-8
# body (the approved program's SHA-256 digest in hex): the service on 47890, started the way
# a service manager starts it (through quillmar-runner), and an nginx from Debian's packages
# on 47891 (BENCH_NGINX_PORT), with a configuration generated into a temporary directory:
# one worker per logical processor, no access log, keep-alive without practical limits.
#
# The run:
#   1. installs what it needs (scripts/setup.sh bench), builds the service (release preset)
#      and starts both servers; checks that they answer the same body;
#   2. idle-connection memory: a small client (bench/idle_connections.py) opens
#      BENCH_IDLE_CONNECTIONS (10,000) connections to one server, sends ONE keep-alive
#      GET /ping on each and reads the reply, then leaves them all idle; the server's RSS
#      (for nginx, summed over its workers) is read before and while they are held, giving
#      bytes per idle connection (nginx allocates its connection slots when it starts, so
#      their share is in its baseline, not in that figure). This runs before the load so
#      that the heap is not yet warmed by it; it needs a descriptor limit above that count
#      and is skipped with a message when the limit cannot be raised;
#   3. throughput and latency: wrk, GET /ping, --latency, with 1, 50 and 200 connections
#      (BENCH_CONNECTIONS), threads = min(2, connections), BENCH_DURATION (10) seconds per
#      run, alternating service and nginx at each step;
#   4. prints both tables, then stops everything it started and removes its files.
#
# The client, wrk and both servers share this machine's processors, so the figures are
# relative, and noisy: compare the ratio, not the absolute numbers. Nothing here fails on
# a slow result; the script fails only when it cannot build or start something.
#
# Settings (environment): BENCH_DURATION=10, BENCH_CONNECTIONS="1 50 200",
# BENCH_IDLE_CONNECTIONS=10000 (0 skips that part), BENCH_NGINX_PORT=47891,
# BENCH_SKIP_SETUP=1 (do not run scripts/setup.sh), BENCH_SKIP_BUILD=1 (use the binaries
# already in build/release).
set -uo pipefail
cd "$(dirname "$0")/.."

readonly DURATION="${BENCH_DURATION:-10}"
readonly CONNECTIONS="${BENCH_CONNECTIONS:-1 50 200}"
IDLE_CONNECTIONS="${BENCH_IDLE_CONNECTIONS:-10000}"
readonly SERVICE_PORT=47890
readonly NGINX_PORT="${BENCH_NGINX_PORT:-47891}"
readonly HOST=127.0.0.1
readonly BUILD_DIR=build/release
readonly WARMUP_SECONDS=2

BENCH_NAME=http_ping
BENCH_TOOLS="wrk nginx curl python3 pgrep"
CURL_PROTOCOL=()
# shellcheck source=lib/common.sh
source bench/lib/common.sh

# ---- Descriptor limit and ports for the idle connections -----------------------------------

if [ "$IDLE_CONNECTIONS" -gt 0 ]; then
  read -r port_low port_high </proc/sys/net/ipv4/ip_local_port_range
  ports=$((port_high - port_low + 1))
  say "net.ipv4.ip_local_port_range: $port_low-$port_high ($ports ports)"
  if [ $((ports - 1000)) -lt "$IDLE_CONNECTIONS" ]; then
    IDLE_CONNECTIONS=$((ports > 2000 ? ports - 1000 : 0))
    note "the ephemeral port range is small: holding $IDLE_CONNECTIONS idle connections instead"
  fi
fi
nofile_needed=$((IDLE_CONNECTIONS + 1024))
if [ "$IDLE_CONNECTIONS" -gt 0 ] && [ "$(ulimit -Sn)" != unlimited ] &&
   [ "$(ulimit -Sn)" -lt "$nofile_needed" ]; then
  hard="$(ulimit -Hn)"
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$nofile_needed" ]; then
    # Raising the hard limit needs privilege, and fs.nr_open at least as high.
    nr_open="$(cat /proc/sys/fs/nr_open 2>/dev/null || echo 0)"
    if [ "$nr_open" -lt "$nofile_needed" ]; then
      sysctl -q -w fs.nr_open="$nofile_needed" >/dev/null 2>&1 ||
        say "cannot raise fs.nr_open to $nofile_needed"
    fi
    ulimit -Hn "$nofile_needed" 2>/dev/null || say "cannot raise the hard descriptor limit ($hard)"
  fi
  ulimit -Sn "$nofile_needed" 2>/dev/null || true
fi
nofile="$(ulimit -Sn)"
[ "$nofile" = unlimited ] && nofile=1048576
if [ "$IDLE_CONNECTIONS" -gt 0 ] && [ "$nofile" -lt "$nofile_needed" ]; then
  note "the descriptor limit is $nofile, below the $nofile_needed needed: idle-connection memory is skipped"
  IDLE_CONNECTIONS=0
fi

# ---- Starting both servers ----------------------------------------------------------------

NGINX_LISTEN_OPTIONS=""
NGINX_WORKER_CONNECTIONS=$((IDLE_CONNECTIONS + 1024))
NGINX_MAIN_EXTRA="worker_rlimit_nofile $nofile;"
# shellcheck source=lib/start_servers.sh
source bench/lib/start_servers.sh
say "reply sizes (head + body): service $(($(wc -c <"$tmp/service.head") + 64)) bytes," \
    "nginx $(($(wc -c <"$tmp/nginx.head") + 64)) bytes"

# ---- Idle-connection memory ---------------------------------------------------------------

kv() { sed -n "s/^$2=//p" "$1" 2>/dev/null | head -n 1; }

memory_table=""
if [ "$IDLE_CONNECTIONS" -gt 0 ]; then
  for server in service nginx; do
    if [ "$server" = service ]; then port=$SERVICE_PORT; pids=$service_pid
    else port=$NGINX_PORT; pids="$(echo $nginx_workers | tr ' ' ',')"; fi
    say "idle connections: holding $IDLE_CONNECTIONS to $server"
    bounded 120 python3 bench/idle_connections.py --host "$HOST" --port "$port" \
      --count "$IDLE_CONNECTIONS" --pids "$pids" --expect-body "$tmp/service.body" \
      --timeout 60 >"$tmp/idle-$server.txt" 2>"$tmp/idle-$server.err"
    [ -s "$tmp/idle-$server.err" ] && sed "s/^/  /" "$tmp/idle-$server.err" >&2
    for key in failed non_200 wrong_body closed_by_server; do
      value="$(kv "$tmp/idle-$server.txt" "$key")"
      [ -n "$value" ] && [ "$value" != 0 ] && note "$server, idle connections: $key = $value"
    done
    [ "$server" = service ] && service_alive
  done
  row() {  # label, key
    printf '  %-34s %14s %14s\n' "$1" "$(kv "$tmp/idle-service.txt" "$2")" \
      "$(kv "$tmp/idle-nginx.txt" "$2")"
  }
  per_connection() {
    local f="$tmp/idle-$1.txt" idle before during
    idle="$(kv "$f" idle)"; before="$(kv "$f" rss_before_kib)"; during="$(kv "$f" rss_idle_kib)"
    if [ -n "$idle" ] && [ "$idle" -gt 0 ] && [ -n "$before" ] && [ -n "$during" ]; then
      echo $(( (during - before) * 1024 / idle ))
    else
      echo "n/a"
    fi
  }
  memory_table="$(
    printf '  %-34s %14s %14s\n' "" service nginx
    row "idle connections held" idle
    row "seconds to open them" open_seconds
    row "RSS before (KiB)" rss_before_kib
    row "RSS with them idle (KiB)" rss_idle_kib
    row "RSS after closing them (KiB)" rss_after_close_kib
    printf '  %-34s %14s %14s\n' "bytes per idle connection" "$(per_connection service)" \
      "$(per_connection nginx)"
  )"
fi

# ---- Throughput and latency ---------------------------------------------------------------

# wrk's latency ("812.00us", "1.23ms", "2.00s", "1.00m") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v == "") { print "n/a"; exit }
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f ms\n", n }'
}

run_wrk() {  # server, url, connections, seconds, output file
  local threads=$(($3 < 2 ? $3 : 2))
  bounded $(($4 + 30)) wrk -t "$threads" -c "$3" -d "$4s" --timeout 5s --latency "$2" >"$5" 2>&1
  local non2xx errors
  non2xx="$(sed -n 's/^ *Non-2xx or 3xx responses: *//p' "$5")"
  errors="$(sed -n 's/^ *Socket errors: *//p' "$5")"
  [ -n "$non2xx" ] && note "$1, $3 connections: $non2xx non-2xx replies"
  [ -n "$errors" ] && note "$1, $3 connections: socket errors: $errors"
  grep -q '^Requests/sec:' "$5" || note "$1, $3 connections: wrk reported no rate: $(tail -n 2 "$5" | tr '\n' ' ')"
}

service_url="http://$HOST:$SERVICE_PORT/ping"
nginx_url="http://$HOST:$NGINX_PORT/ping"
say "warming up ($WARMUP_SECONDS s each)"
run_wrk service "$service_url" 50 "$WARMUP_SECONDS" "$tmp/warmup-service.txt"
run_wrk nginx "$nginx_url" 50 "$WARMUP_SECONDS" "$tmp/warmup-nginx.txt"

rate_table="$(printf '  %11s %16s %14s %8s %14s %14s\n' connections "service req/s" \
  "nginx req/s" ratio "service p99" "nginx p99")"
for c in $CONNECTIONS; do
  [ "$c" -gt 0 ] || continue
  say "wrk: $c connections, ${DURATION} s each"
  run_wrk service "$service_url" "$c" "$DURATION" "$tmp/wrk-service-$c.txt"
  service_alive
  run_wrk nginx "$nginx_url" "$c" "$DURATION" "$tmp/wrk-nginx-$c.txt"
  s_rate="$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk-service-$c.txt")"
  n_rate="$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk-nginx-$c.txt")"
  ratio="$(awk -v s="$s_rate" -v n="$n_rate" 'BEGIN { if (s == "" || n + 0 == 0) print "n/a"; else printf "%.2f\n", s / n }')"
  s_p99="$(to_ms "$(awk '$1 == "99%" {print $2}' "$tmp/wrk-service-$c.txt")")"
  n_p99="$(to_ms "$(awk '$1 == "99%" {print $2}' "$tmp/wrk-nginx-$c.txt")")"
  rate_table+=$'\n'"$(printf '  %11s %16s %14s %8s %14s %14s' "$c" "${s_rate:-n/a}" \
    "${n_rate:-n/a}" "$ratio" "$s_p99" "$n_p99")"
done
service_alive

# ---- Results ------------------------------------------------------------------------------

echo
echo "GET /ping, $processors logical processors, wrk threads = min(2, connections), ${DURATION} s per run"
echo "$rate_table"
echo
if [ -n "$memory_table" ]; then
  echo "Idle keep-alive connections (one GET /ping each, then idle); nginx: sum over $processors workers"
  echo "$memory_table"
  echo "  (nginx allocates and touches its connection slots, worker_connections = $((IDLE_CONNECTIONS + 1024))"
  echo "   per worker, when it starts: that memory is in its 'before' figure, not in the per-connection one)"
else
  echo "Idle keep-alive connections: skipped"
fi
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
