#!/usr/bin/env bash
# Builds the programs and runs them on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "built: $(ls build/release/bin 2>/dev/null | tr '\n' ' ')"
