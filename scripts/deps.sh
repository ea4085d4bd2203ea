#!/usr/bin/env bash
# Installs the Debian packages that building and testing vorqi needs, if any is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libgrpc++-dev grpc-proto
  iproute2 socat
  clang libclang-rt-14-dev clang-tidy
  dpkg-dev
  libsystemd-dev systemd lintian help2man man-db groff-base bash-completion
  libxxhash-dev liburing-dev
  libzmq3-dev cppzmq-dev
  librdkafka-dev
  prometheus-cpp-dev prometheus
  python3-grpcio python3-protobuf python3-pytest
  libcivetweb-dev chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
