# Shared by the GET /ping benchmarks: logging, stopping everything whatever happens, the
# tools and the build. Sourced after the caller has set:
#   BENCH_NAME, HOST, SERVICE_PORT, NGINX_PORT, BUILD_DIR, BENCH_TOOLS (programs required),
#   CURL_PROTOCOL (curl options for the protocol spoken, an array; may be empty).

say() { echo "$BENCH_NAME: $*" >&2; }
die() { say "$*"; exit 1; }
notes=()  # anything worth a look, printed after the tables
note() { notes+=("$*"); say "$*"; }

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

tmp="$(mktemp -d "${TMPDIR:-/tmp}/$BENCH_NAME.XXXXXX")" || die "cannot create a temporary directory"

# ---- Tools and build ----------------------------------------------------------------------

if [ "${BENCH_SKIP_SETUP:-0}" != 1 ]; then
  scripts/setup.sh bench || die "scripts/setup.sh bench failed"
fi
for tool in $BENCH_TOOLS; do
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
