#!/usr/bin/env bash
# Builds and runs the whole test suite twice: natively under AddressSanitizer and
# UndefinedBehaviorSanitizer, and in the delivered 32-bit x86 build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for preset in dev i386; do
  echo "== ${preset} build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
done
# The delivered programs must be 32-bit x86.
for program in build/i386/bin/*; do
  file "${program}"
  file "${program}" | grep -q 'ELF 32-bit LSB.*Intel 80386' || {
    echo "not a 32-bit x86 program: ${program}" >&2
    exit 1
  }
done
for preset in dev i386; do
  echo "== ${preset} tests"
  ctest --preset "${preset}" -j "${jobs}"
done
