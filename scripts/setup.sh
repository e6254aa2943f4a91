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
    windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 curl python3 iproute2 dpkg-dev) ;;
    *) echo "setup.sh: unknown group '$group' (build, test, bench or windows)" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

# The Windows build compiles nghttp2 from Debian's source package (cmake/Nghttp2Windows.cmake),
# so apt needs Debian's deb-src entries: copies of its deb entries.
if [[ " ${groups[*]} " == *" windows "* ]] &&
  ! apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
  echo "setup.sh: adding Debian's deb-src entries" >&2
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo[@]}" tee /etc/apt/sources.list.d/quillmar-deb-src.sources >/dev/null
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list |
      "${sudo[@]}" tee /etc/apt/sources.list.d/quillmar-deb-src.list >/dev/null
  fi
  "${sudo[@]}" apt-get update -qq
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup.sh: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
