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
for preset in dev i386; do
  echo "== ${preset} tests"
  ctest --preset "${preset}" -j "${jobs}"
done
