#!/usr/bin/env bash
# Whole-process benchmarks of packing and reading package archives, each step beside its anchor
# in the same run, as medians of BENCH_ROUNDS rounds (default 5), with the peak memory of each:
#
#   scan    the staging scan of 1 GiB in 16 skill files      anchor: openssl dgst -sha256 of them
#   pack    zvsdk pack of that module                        anchor: tar -cf of its files, then
#                                                            sync of the archive
#   small   zvsdk pack of 100,000 skill files of 4 KiB       anchor: tar -cf of the files (and,
#                                                            for reference, with the sync)
#   register  zvpkg register of the packed 1 GiB module      anchor: tar -xf of the archive, then
#                                                            sync of every file and folder it made
#
#   scripts/bench-archive.sh [build-dir]     (default: build/bench-archive, a Release build)
#
# BENCH_BLOB_MIB (default 1024), BENCH_BLOB_COUNT (16), BENCH_SMALL_COUNT (100000) and
# BENCH_SMALL_KIB (4) set the size of the data; BENCH_STEPS (default "scan pack small register")
# chooses the steps: BENCH_STEPS=register packs the module once, unmeasured, and measures only the
# register beside its anchor. The data goes to a folder under BENCH_DIR (default TMPDIR, else
# /tmp), which must be on a disk: flushes to memory would measure nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-archive}
total_mib=${BENCH_BLOB_MIB:-1024}
count=${BENCH_BLOB_COUNT:-16}
small_count=${BENCH_SMALL_COUNT:-100000}
small_kib=${BENCH_SMALL_KIB:-4}
rounds=${BENCH_ROUNDS:-5}
steps=${BENCH_STEPS:-scan pack small register}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BENCHMARKS=ON \
  -DZV_TESTS=OFF >/dev/null
cmake --build "$build" --target archive_bench_driver zvsdk zvpkg >/dev/null
driver=$build/zvsdk-package/archive_bench_driver
zvsdk=$build/bin/zvsdk
zvpkg=$build/bin/zvpkg

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zv-bench-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
case $(stat -f -c %T "$work") in
  tmpfs | ramfs)
    echo "$work is not on a disk; set BENCH_DIR to a folder that is" >&2
    exit 1
    ;;
esac

manifest() {  # <dir> <skill>
  mkdir -p "$1"
  cat >"$1/semantic-module.toml" <<EOF
[module]
id = "ob.ai.module.bench"
version = "1.0.0"
kind = "work"
capabilities = ["bench.run"]
skills = ["$2"]

[ontology]
context = "https://example.org/bench"
type = "Bench"

[build]
wasm = false
EOF
}

has() { case " $steps " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# The large module: random bytes, so that nothing is shared or sparse.
manifest "$work/big" data
mkdir -p "$work/big/skills/data"
per_blob=$((total_mib / count))
for i in $(seq -w 1 "$count"); do
  head -c $((per_blob * 1024 * 1024)) /dev/urandom >"$work/big/skills/data/part-$i.bin"
done
if has small; then
  manifest "$work/small" many
  python3 - "$work/small/skills/many" "$small_count" "$small_kib" <<'EOF'
import os, sys
root, count, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d.md" % i), "wb") as f:
        f.write(os.urandom(kib * 1024))
EOF
fi
sync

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

# Only the register measured: the archive it reads is packed once.
if has register && ! has pack; then
  "$zvsdk" pack --module "$work/big" --output "$work/big.zvpkg" >/dev/null
fi

for round in $(seq 1 "$rounds"); do
  if has pack; then rm -f "$work/big.zvpkg"; fi
  rm -f "$work/small.zvpkg" "$work"/*.tar
  if has scan; then
    measure scan "$driver" scan "$work/big"
    measure openssl openssl dgst -sha256 "$work/big/skills/data/"*
  fi
  if has pack; then
    measure pack "$zvsdk" pack --module "$work/big" --output "$work/big.zvpkg"
    measure tar_sync sh -c 'tar -cf "$1" -C "$2" semantic-module.toml skills && sync "$1"' \
      sh "$work/big.tar" "$work/big"
  fi
  if has small; then
    measure small "$zvsdk" pack --module "$work/small" --output "$work/small.zvpkg"
    measure small_tar tar -cf "$work/small.tar" -C "$work/small" semantic-module.toml skills
    rm -f "$work/small.tar"
    measure small_tar_sync sh -c 'tar -cf "$1" -C "$2" semantic-module.toml skills && sync "$1"' \
      sh "$work/small.tar" "$work/small"
  fi
  if has register; then
    rm -rf "$work/packages"
    measure register "$zvpkg" register "$work/big.zvpkg" --inventory "$work/packages/inventory.json" \
      --store-dir "$work/packages/store"
    rm -rf "$work/packages" "$work/unpacked" && mkdir -p "$work/unpacked"
    measure untar_sync sh -c 'tar -xf "$1" -C "$2" && find "$2" -print0 | xargs -0 sync --' \
      sh "$work/big.zvpkg" "$work/unpacked"
    rm -rf "$work/unpacked"
  fi
done

row() {  # <label> <step> <anchor label> <anchor step> <target>
  local t a
  t=$(median "${times[$2]}")
  a=$(median "${times[$4]}")
  printf '%-30s %7s s  peak %7s KiB | %-34s %7s s  peak %7s KiB | ratio %5s  (%s)\n' \
    "$1" "$t" "$(largest "${rss[$2]}")" "$3" "$a" "$(largest "${rss[$4]}")" \
    "$(echo "scale=2; $t / $a" | bc)" "$5"
}

printf 'data: %d files, %d MiB in all; %d small files of %d KiB; medians of %d rounds\n' \
  "$count" "$total_mib" "$small_count" "$small_kib" "$rounds"
has scan && row "staging scan (driver)" scan "openssl dgst -sha256" openssl "target <= 1.30"
if has pack; then
  row "zvsdk pack" pack "tar -cf + sync" tar_sync "target <= 1.00, peak < 65536 KiB"
fi
if has small; then
  row "zvsdk pack, small files" small "tar -cf" small_tar "target <= 1.50"
  row "zvsdk pack, small files" small "tar -cf + sync" small_tar_sync "for reference"
fi
if has register; then
  row "zvpkg register" register "tar -xf + sync" untar_sync "target <= 2.00, peak < 65536 KiB"
fi
exit 0
