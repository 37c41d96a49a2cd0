#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset: clang 19, libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh TARGET [SECONDS]   one target, 600 seconds unless given
#   scripts/fuzz.sh --all [SECONDS]    every target, 30 seconds each unless given; up to
#                                      FUZZ_JOBS (default: 4, at most half the cores) at a time
#   scripts/fuzz.sh --list             the targets
#
# A target starts from its seeds and the corpus that earlier runs left in build/fuzz/corpus/TARGET.
# A crash, a sanitizer report, a leak, an input that runs longer than 10 seconds or an allocation
# of more than 256 MiB is a finding: its input is kept in build/fuzz/findings/TARGET/ and the
# script fails. The log of each run is build/fuzz/logs/TARGET.log.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '5,7s/^# \{0,1\}//p' "$0" >&2
  exit 2
}
[ $# -ge 1 ] || usage

build=${PWD}/build/fuzz
# One build at a time, when several runs start together.
mkdir -p "${build}"
if ! (
  flock 9
  [ -f "${build}/build.ninja" ] || cmake --preset fuzz
  cmake --build --preset fuzz -j "${BUILD_JOBS:-$(nproc)}"
) 9>"${build}/.build.lock" >"${build}/build.log" 2>&1; then
  tail -n 30 "${build}/build.log" >&2
  echo "fuzz build failed (log ${build}/build.log)" >&2
  exit 1
fi

targets() {
  for dir in "${build}"/fuzz/*/; do
    name=$(basename "${dir}")
    [ -x "${dir}/fuzz_${name}" ] && echo "${name}"
  done
}

# Runs one target; prints one line of figures, or the report of the finding.
run() {
  local name=$1 seconds=$2 dir="${build}/fuzz/$1"
  local corpus="${build}/corpus/${name}" findings="${build}/findings/${name}"
  local log="${build}/logs/${name}.log"
  mkdir -p "${corpus}" "${findings}" "${build}/logs"
  # Scratch files of the targets go to memory when it can hold them.
  local scratch=${TMPDIR:-/tmp}
  [ -w /dev/shm ] && scratch=/dev/shm
  local symbolizer
  symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  # shellcheck disable=SC2046
  if TMPDIR=${scratch} ASAN_SYMBOLIZER_PATH=${symbolizer} "${dir}/fuzz_${name}" -dict="${dir}/dict" $(cat "${dir}/options") \
      -max_total_time="${seconds}" -timeout=10 -malloc_limit_mb=256 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="${findings}/" "${corpus}" "${dir}/seeds" \
      >"${log}" 2>&1; then
    local done_line execs
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "${log}" | tail -n 1)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log}")
    printf '%-22s %10s runs  cov %-6s  corpus %s\n' "${name}" "${execs}" \
      "$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"${done_line}")" \
      "$(sed -E 's/.* corp: ([^ ]+).*/\1/' <<<"${done_line}")"
  else
    echo "${name}: FINDING (log ${log}, input in ${findings}/)" >&2
    grep -E -A 30 '^==[0-9]+==ERROR|runtime error|^==[0-9]+== ERROR|ALARM|out-of-memory|deadly signal' \
      "${log}" | head -n 60 >&2 || tail -n 40 "${log}" >&2
    return 1
  fi
}

case $1 in
  --list)
    targets
    ;;
  --all)
    seconds=${2:-30}
    cores=$(nproc)
    jobs=${FUZZ_JOBS:-$((cores / 2 < 4 ? (cores / 2 > 0 ? cores / 2 : 1) : 4))}
    echo "== fuzz: each target for ${seconds} s, ${jobs} at a time"
    export -f run
    export build
    targets | xargs -P "${jobs}" -I{} bash -c 'run "$1" "$2"' _ {} "${seconds}"
    ;;
  -*)
    usage
    ;;
  *)
    [ -x "${build}/fuzz/$1/fuzz_$1" ] || { echo "no fuzz target $1; there are: $(targets | xargs)" >&2; exit 2; }
    run "$1" "${2:-600}"
    ;;
esac
