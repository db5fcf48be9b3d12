#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: packages that dpkg already reports installed are skipped, and the
# package lists are refreshed only when something has to be installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache clang-14 libclang-rt-14-dev clang-format-14 python3 pkg-config
  # test and bench frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the product links
  zlib1g-dev liblz4-dev libbz2-dev liblzma-dev libssl-dev libcurl4-openssl-dev
  libboost-dev
  libprotobuf-dev protobuf-compiler libpcre3-dev libplist-dev uuid-dev libunwind-dev
  libcairo2-dev libpango1.0-dev libgtk-3-dev
  # fonts the screens are drawn with: Latin and Cyrillic, Japanese, Korean, Thai, Chinese
  fonts-dejavu-core fonts-ipafont-gothic fonts-nanum fonts-tlwg-loma-otf fonts-wqy-microhei
  fonts-wqy-zenhei
  # peers and reference tools used by tests and benchmarks
  nginx-light curl aria2 nlohmann-json3-dev libsodium-dev binutils openssl
  # the latency bench sets up its namespaces' devices and routes
  iproute2
  # power-cut tests make an ext4 file system on a loop device
  e2fsprogs
  # the window is tested on a virtual X server, driven by synthetic input
  xvfb xdotool
  # the setup program asks for administrator rights through it, when a folder it must make needs them;
  # its tests answer pkexec with a system bus and a polkit authority of their own
  pkexec polkitd dbus-daemon dbus-bin
  # power-cut tests: ext4 images on loop devices
  e2fsprogs util-linux
  # a socket test has a host filter of its own refuse connections
  nftables
  # a string test builds a Latin-1 locale with localedef
  locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The web server is started by the tests on their own ports; the packaged
  # system service is not wanted.
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now nginx >/dev/null 2>&1 || true; fi
  service nginx stop >/dev/null 2>&1 || true
fi
