#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground under the
# development service manager. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/quillmar-runner build/release/quillmar-helper
