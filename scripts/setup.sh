#!/usr/bin/env bash
# Installs what building, testing or benchmarking needs, from Debian's packages.
# Usage: scripts/setup.sh [build|test|bench]...   (default: build)
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)

packages=(cmake ninja-build g++ pkg-config libasio-dev libssl-dev libgtest-dev)
for group in "${groups[@]}"; do
  case "$group" in
    build) ;;
    test) packages+=(curl clang-14 libclang-rt-14-dev python3 nlohmann-json3-dev) ;;
    bench) packages+=(curl wrk nginx-light procps python3) ;;
    *) echo "setup.sh: unknown group '$group' (build, test or bench)" >&2; exit 2 ;;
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
