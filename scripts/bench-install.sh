#!/usr/bin/env bash
# Installs a package archive holding 1 GiB of blobs (one native binary and skill files) into a
# fresh store, and unpacks the same archive with GNU tar in the same run: whole process against
# whole process, as medians of BENCH_ROUNDS rounds (default 5), with the peak memory of each.
#
#   scripts/bench-install.sh [build-dir]     (default: build/bench-install, a Release build)
#
# BENCH_BLOB_MIB (default 1024) and BENCH_BLOB_COUNT (default 16) set the size of the data.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-install}
total_mib=${BENCH_BLOB_MIB:-1024}
count=${BENCH_BLOB_COUNT:-16}
rounds=${BENCH_ROUNDS:-5}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BENCHMARKS=ON \
  -DZV_TESTS=OFF >/dev/null
cmake --build "$build" --target install_bench_driver >/dev/null
driver=$build/zorvane-core/install_bench_driver

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-bench-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$driver" make "$work/bench.zvpkg" "$total_mib" "$count"

# Runs a command as a whole process after a sync, so that the write-back of one step does not
# slow the next; appends its wall time in seconds to times_<name> and its peak resident memory
# in KiB to rss_<name>.
declare -A times rss
measure() {
  local name=$1 start end
  shift
  sync
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "step $name failed: $*" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  end=$(date +%s%N)
  times[$name]+="$(echo "scale=3; ($end - $start) / 1000000000" | bc) "
  rss[$name]+="$(tail -n 1 "$work/rss") "
}

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR] = $1} END {
  if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { tr ' ' '\n' <<<"$1" | grep . | sort -g | tail -n 1; }

for round in $(seq 1 "$rounds"); do
  rm -rf "$work/store" "$work/inventory.json" "$work/unpacked"
  measure install "$driver" install "$work/bench.zvpkg" "$work/inventory.json" "$work/store"
  mkdir -p "$work/unpacked"
  measure untar tar -xf "$work/bench.zvpkg" -C "$work/unpacked"
done

install=$(median "${times[install]}")
untar=$(median "${times[untar]}")
printf 'archive: %s bytes, %d blobs, %d MiB of blobs; medians of %d rounds\n' \
  "$(stat -c %s "$work/bench.zvpkg")" "$count" "$total_mib" "$rounds"
printf '%-22s %7s s  peak %8s KiB  (%s bytes in the package folder)\n' "install (driver)" \
  "$install" "$(largest "${rss[install]}")" "$(du -sb "$work/store" | cut -f1)"
printf '%-22s %7s s  peak %8s KiB  (%s bytes unpacked)\n' "tar -xf" "$untar" \
  "$(largest "${rss[untar]}")" "$(du -sb "$work/unpacked" | cut -f1)"
printf 'ratio install / tar -xf: %s  (target <= 2)\n' "$(echo "scale=2; $install / $untar" | bc)"
