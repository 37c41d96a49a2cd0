#!/usr/bin/env bash
# Writes and reads a package archive holding 1 GiB of blobs with the archive library, and packs
# and unpacks the same files with GNU tar in the same run; prints the times, their ratios and the
# peak memory of each step.
#
#   scripts/bench-archive.sh [build-dir]     (default: build/bench-archive, a Release build)
#
# BENCH_BLOB_MIB (default 1024) and BENCH_BLOB_COUNT (default 16) set the size of the data.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-archive}
total_mib=${BENCH_BLOB_MIB:-1024}
count=${BENCH_BLOB_COUNT:-16}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BENCHMARKS=ON \
  -DZV_TESTS=OFF >/dev/null
cmake --build "$build" --target archive_bench_driver >/dev/null
driver=$build/zvsdk-package/archive_bench_driver

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-bench-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/blobs/sha256" "$work/unpacked"

# Blobs of random bytes, each named by the SHA-256 of its content.
per_blob=$((total_mib / count))
for i in $(seq 1 "$count"); do
  head -c $((per_blob * 1024 * 1024)) /dev/urandom >"$work/blob"
  sum=$(sha256sum "$work/blob" | cut -d' ' -f1)
  mv "$work/blob" "$work/src/blobs/sha256/$sum"
done
printf '{}' >"$work/src/package.json"
sync

have_time=0
if [ -x /usr/bin/time ] && /usr/bin/time -v true >/dev/null 2>&1; then have_time=1; fi

# Runs a command, prints its wall time in seconds; the peak RSS goes to $work/rss.
measure() {
  local start end
  start=$(date +%s.%N)
  if [ "$have_time" = 1 ]; then
    /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt"
    awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt" >"$work/rss"
  else
    "$@" >"$work/out.txt"
    awk '/peak_rss_kib/ {print $2}' "$work/out.txt" >"$work/rss"
    [ -s "$work/rss" ] || echo "n/a" >"$work/rss"
  fi
  end=$(date +%s.%N)
  printf "%.3f" "$(echo "$end - $start" | bc -l)"
}

# Each step runs BENCH_ROUNDS times (default 3), after a sync so that the write-back of one step
# does not slow the next; the best time counts. The library's write ends with an fsync of the
# archive before the rename (the atomic replacement); GNU tar is timed both without and with a
# sync of its output.
rounds=${BENCH_ROUNDS:-3}
best() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
lib_write= lib_write_inner= tar_write= tar_write_sync= lib_read= lib_read_inner= tar_read=
for round in $(seq 1 "$rounds"); do
  rm -f "$work/lib.zvpkg" "$work/gnu.tar" "$work/gnu2.tar"
  rm -rf "$work/unpacked" && mkdir -p "$work/unpacked"
  sync
  lib_write=$(best "$lib_write" "$(measure "$driver" write "$work/src/blobs/sha256" "$work/lib.zvpkg")")
  lib_write_inner=$(best "$lib_write_inner" "$(awk '/seconds/ {print $2}' "$work/out.txt")")
  lib_write_rss=$(cat "$work/rss")
  sync
  tar_write=$(best "$tar_write" "$(measure tar -cf "$work/gnu.tar" -C "$work/src" package.json blobs)")
  tar_write_rss=$(cat "$work/rss")
  sync
  tar_write_sync=$(best "$tar_write_sync" "$(measure sh -c "tar -cf '$work/gnu2.tar' -C '$work/src' package.json blobs && sync '$work/gnu2.tar'")")
  rm -f "$work/gnu2.tar"
  sync
  lib_read=$(best "$lib_read" "$(measure "$driver" read "$work/lib.zvpkg")")
  lib_read_inner=$(best "$lib_read_inner" "$(awk '/seconds/ {print $2}' "$work/out.txt")")
  lib_read_bytes=$(awk '/bytes/ {print $2}' "$work/out.txt")
  lib_read_rss=$(cat "$work/rss")
  sync
  tar_read=$(best "$tar_read" "$(measure tar -xf "$work/gnu.tar" -C "$work/unpacked")")
  tar_read_rss=$(cat "$work/rss")
done

ratio() { printf "%.2f" "$(echo "$1 / $2" | bc -l)"; }
printf 'data: %d blobs, %d MiB in all; %s bytes read back; best of %d rounds\n' "$count" "$total_mib" "$lib_read_bytes" "$rounds"
printf '%-34s %8s s  peak %8s KiB\n' "library write (whole process)" "$lib_write" "$lib_write_rss"
printf '%-34s %8s s\n' "  of which write_package_with_blobs" "$lib_write_inner"
printf '%-34s %8s s  peak %8s KiB\n' "tar -cf" "$tar_write" "$tar_write_rss"
printf '%-34s %8s s\n' "tar -cf and sync of the archive" "$tar_write_sync"
printf '%-34s %8s s  peak %8s KiB\n' "library read (whole process)" "$lib_read" "$lib_read_rss"
printf '%-34s %8s s\n' "  of which read_package_contents" "$lib_read_inner"
printf '%-34s %8s s  peak %8s KiB\n' "tar -xf" "$tar_read" "$tar_read_rss"
printf 'ratio write (call / tar -cf):        %s\n' "$(ratio "$lib_write_inner" "$tar_write")"
printf 'ratio write (call / tar -cf + sync): %s\n' "$(ratio "$lib_write_inner" "$tar_write_sync")"
printf 'ratio read  (process / tar -xf):     %s\n' "$(ratio "$lib_read" "$tar_read")"
