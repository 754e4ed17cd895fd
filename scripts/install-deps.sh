#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project:
# the Debian packages below (through sudo when not root) and the add-on's npm
# packages from its lockfile.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git python3
  clang libclang-rt-14-dev
  zlib1g-dev libsnappy-dev libxxhash-dev libisal-dev
  libprotobuf-dev protobuf-compiler libre2-dev rapidjson-dev
  libcctz-dev tzdata libfmt-dev libutf8proc-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev libroaring-dev
  nodejs npm gzip tar xxhash python3-snappy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # nodejs and npm may come from another source than Debian's packages.
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tamsel/package-lock.json" ] && [ ! -d "$here/tamsel/node_modules/nan" ]; then
  (cd "$here/tamsel" && npm ci --no-audit --no-fund --loglevel=error)
fi
