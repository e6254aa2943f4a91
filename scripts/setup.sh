#!/usr/bin/env bash
# Installs what building, testing or benchmarking needs, from Debian's packages.
# Usage: scripts/setup.sh [build|test|bench|windows]...   (default: build)
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)

packages=(cmake ninja-build g++ pkg-config libasio-dev libssl-dev libgtest-dev libnghttp2-dev)
for group in "${groups[@]}"; do
  case "$group" in
    build) ;;
    test) packages+=(curl clang-14 libclang-rt-14-dev python3 nlohmann-json3-dev nghttp2-client) ;;
    bench) packages+=(curl wrk nginx-light procps python3 nghttp2-client) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 curl) ;;
    *) echo "setup.sh: unknown group '$group' (build, test, bench or windows)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "setup.sh: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
