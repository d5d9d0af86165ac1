#!/usr/bin/env bash
# Installs every Debian package and npm package the build, the application and the tests need.
# Quiet and quick when everything is already there; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev libzip-dev libarchive-dev libssl-dev libbrotli-dev libnotify-dev
  nlohmann-json3-dev rapidjson-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  python3 procps unzip zip minisign openssl strace
  clang libclang-rt-dev llvm lua5.4 clang-16 libclang-rt-16-dev lld clang-format-14 clang-tidy-16
  chromium-headless-shell
  xvfb xauth webkit2gtk-driver dbus-x11 at-spi2-core x11-utils
  fonts-dejavu-core python3-gi gir1.2-atspi-2.0
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js 20 with its own npm may come from outside Debian; Debian's nodejs is the fallback.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Page tests: playwright-core drives Debian's Chromium headless shell; no browser download.
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --silent --no-audit --no-fund
  fi
fi
