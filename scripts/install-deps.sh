#!/usr/bin/env bash
# Installs every system and npm package the project needs. Safe to run again:
# it only asks apt for packages that are missing and only runs `npm ci` when
# the lock file changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libre2-dev libutf8proc-dev libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl curl python3
  nodejs npm
  chromium
  xvfb xauth dbus dbus-x11 x11-utils imagemagick
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix
  wine wine64 dpkg-dev unicode-data perl make tcl
  librsvg2-bin desktop-file-utils
  lintian
  wrk openssh-server openssh-client linux-perf valgrind strace
  clang-16 libclang-rt-16-dev
  nsis icoutils xdotool
  libsecret-1-dev gnome-keyring
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian's packages on some machines.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

# The Windows libraries are built from Debian's source packages, so apt needs a
# deb-src entry for this machine's suite. Add one beside the binary entries
# when the machine has none.
need_update=0
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  . /etc/os-release
  suite=${VERSION_CODENAME:-bookworm}
  echo "install-deps: adding deb-src entries for $suite"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO tee /etc/apt/sources.list.d/quillfen-deb-src.sources >/dev/null <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

# openssh-server is here for its sshd program only (`make bench` starts a
# private one on 127.0.0.1): a machine that had no ssh service before does
# not get one listening on every address from this script.
if [[ " ${missing[*]} " == *" openssh-server "* ]] && [ -d /run/systemd/system ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
fi

# The npm packages of the page and of the WebSocket peer used by the framing
# tests, exactly as their lock files pin them.
for dir in frontend tests/ws_peer; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp=$dir/node_modules/.lock-stamp
    sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
      echo "$sum" > "$stamp"
    fi
  fi
done
