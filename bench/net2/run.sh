#!/bin/sh
# Runs bench_net2 and prints the ratios of the network core to its bare
# counterparts measured in the same run: request queues against a
# std::vector of buffers with std::function callbacks (per queue length),
# and the pool's post and dispatch against a bare io_context on the same
# number of threads.
#
#   bench/net2/run.sh BUILD_DIR [benchmark options]
set -eu
build=${1:?build directory}
shift
out=$(mktemp /tmp/bench-net2-XXXXXX.json)
trap 'rm -f "$out"' EXIT
"$build/bin/bench_net2" --benchmark_format=json "$@" > "$out"
python3 - "$out" <<'PY'
import json, sys
rows = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
# Our benchmark's name prefix, its counterpart's, and the time compared
# (the pool runs are timed by the wall clock).
pairs = [("queue_build_move_destroy", "vector_build_move_destroy", "cpu_time"),
         ("pool_post", "io_context_post", "real_time"),
         ("pool_dispatch", "io_context_dispatch", "real_time")]
print(f"{'benchmark':<34}{'ours ns':>14}{'bare ns':>14}{'ratio':>8}")
for ours, bare, key in pairs:
    for name, b in rows.items():
        parts = name.split("/")
        if parts[0] != ours:
            continue
        other = rows.get("/".join([bare] + parts[1:]))
        if other is None:
            continue
        print(f"{name:<34}{b[key]:>14.0f}{other[key]:>14.0f}{b[key] / other[key]:>8.2f}")
PY
