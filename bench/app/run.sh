#!/bin/sh
# Loads a generated repository (default 20 products x 3 revisions x 2000
# files of 4 KiB) and compares the load, and the load with every file read
# back into the content cache with and without the MD5 check, with md5sum
# over the same files. Each phase runs in its own process so that its peak
# memory is its own. The loads run on a pool with a thread per core, as the
# loader program's do; the last line is the load's ratio to md5sum.
#
#   bench/app/run.sh BUILD_DIR [--products=N] [--revisions=N] [--files=N] [--size=B]
#   e.g. bench/app/run.sh build --products=2 --files=200   (a quick run)
set -eu
build=${1:?build directory}
shift
program="$build/bin/bench_repository_load"
tree=$(mktemp -d /tmp/bench-repo-tree-XXXXXX)
trap 'rm -rf "$tree"' EXIT
for phase in md5sum load load_read_validated load_read_unvalidated; do
    "$program" --tree="$tree" "$@" --benchmark_filter="^BM_${phase}/" \
        --benchmark_format=json > "$tree.$phase.json"
done
python3 - "$tree" <<'PY'
import json, sys
tree = sys.argv[1]
rows = {}
for phase in ("md5sum", "load", "load_read_validated", "load_read_unvalidated"):
    with open(f"{tree}.{phase}.json") as f:
        b = json.load(f)["benchmarks"][0]
    rows[phase] = b
base = rows["md5sum"]["real_time"]
print(f"{'phase':<24}{'ms':>10}{'x md5sum':>10}{'files':>9}{'MiB':>9}{'peak MiB':>10}")
for phase, b in rows.items():
    print(f"{phase:<24}{b['real_time']:>10.0f}{b['real_time'] / base:>10.2f}{b['files']:>9.0f}"
          f"{b['bytes'] / 2**20:>9.1f}{b['peak_rss_kb'] / 1024:>10.1f}")
import os
print(f"load ratio (load / md5sum of the same files, {os.cpu_count()} cores): "
      f"{rows['load']['real_time'] / base:.2f}")
PY
rm -f "$tree".*.json
