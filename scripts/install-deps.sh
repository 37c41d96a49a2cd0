#!/usr/bin/env bash
# Installs every Debian 12 package that the build and the tests need.
# Safe to run again; needs root (or sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Libraries the programs link, for both the native and the i386 build.
LIBS=(libssl-dev libcurl4-openssl-dev libarchive-dev libicu-dev libfmt-dev libgtest-dev libbenchmark-dev)

# The tests also run python3 (loopback servers, ZIP fixtures), openssl (a throwaway
# certificate) and the real nix-store of nix-bin (the audit tool's provenance; as root it works
# offline and makes the local store /nix/store on first use).
native=(build-essential g++-12 cmake ninja-build pkg-config clang-format file tar util-linux strace
        nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libasio-dev python3 openssl nix-bin
        "${LIBS[@]}"
        clang-19 libclang-rt-19-dev)  # a second compiler, with its sanitizer and fuzzer runtimes
i386=(g++-12-multilib gcc-multilib)
for p in "${LIBS[@]}"; do i386+=("$p:i386"); done

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${native[@]}" "${i386[@]}"
