#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; a ready machine
# spends only the dpkg query.
set -euo pipefail

BUILD_PKGS=(
  cmake g++ ninja-build pkg-config git
  libboost-dev libsoci-dev libsqlite3-dev libpq-dev libmariadb-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev gzip brotli
  nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  libre2-dev libargon2-dev uuid-dev libfreetype-dev libpng-dev libjemalloc-dev
  fonts-dejavu-core
)
TEST_PKGS=(
  libgtest-dev libgmock-dev postgresql mariadb-server microsocks tinyproxy
  chromium
  # Chinese glyphs for the browser tests' screenshots
  fonts-wqy-microhei
)

want=("${BUILD_PKGS[@]}")
case "${1:-build}" in
  test) want+=("${TEST_PKGS[@]}") ;;
esac
command -v node >/dev/null 2>&1 || want+=(nodejs)
command -v npm >/dev/null 2>&1 || want+=(npm)

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Debian starts the packaged database services on install; the tests run
  # their own instances in temporary directories.
  for svc in postgresql mariadb tinyproxy; do
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
fi
