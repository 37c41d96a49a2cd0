#!/usr/bin/env bash
# Fails when a C++ source is not formatted by the repository's .clang-format, or when the TOML
# parser library is included anywhere but the one source file that contains its faults.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
[ "${#files[@]}" -eq 0 ] && exit 0
toml_users=$(git grep -l '#include <toml++' -- '*.cpp' '*.hpp' | grep -vx 'support/src/toml_tree.cpp' || true)
if [ -n "${toml_users}" ]; then
  echo "toml++ is included outside support/src/toml_tree.cpp:" >&2
  echo "${toml_users}" >&2
  exit 1
fi
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files clean"
