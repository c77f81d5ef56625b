#!/bin/sh
# Runs bench_security and prints, for each operation, tvkseal's time beside
# the GOST engine's own EVP interface in the same run, with the ratio.
# Signature checks must stay within 10 % of the engine's verify: the script
# says so and ends with status 1 when they do not.
#
#   bench/security/run.sh BUILD_DIR [benchmark options]
#   e.g. bench/security/run.sh build --benchmark_min_time=0.2
set -eu
build=${1:?build directory}
shift
out=$(mktemp /tmp/bench-security-XXXXXX.json)
trap 'rm -f "$out"' EXIT
"$build/bin/bench_security" --benchmark_format=json "$@" > "$out"
python3 - "$out" <<'PY'
import json, sys
rows = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
# tvkseal's benchmark, the engine's benchmark of the same work.
pairs = [("sign", "sign"), ("check", "verify"), ("digest", "digest"), ("cfb", "cfb")]
print(f"{'operation':<22}{'tvkseal ns':>14}{'engine ns':>14}{'ratio':>8}")
check_ratio = None
for ours, theirs in pairs:
    for name, b in rows.items():
        base = name.split("/")
        if base[0] != f"BM_seal_{ours}":
            continue
        other = rows.get("/".join([f"BM_engine_{theirs}"] + base[1:]))
        if other is None:
            continue
        ratio = b["cpu_time"] / other["cpu_time"]
        if ours == "check":
            check_ratio = ratio
        print(f"{name[3:]:<22}{b['cpu_time']:>14.0f}{other['cpu_time']:>14.0f}{ratio:>8.2f}")
if check_ratio is None:
    sys.exit("no check/verify pair in the results")
verdict = "within" if check_ratio <= 1.10 else "OVER"
print(f"check against the engine's verify: {check_ratio:.2f} ({verdict} the 1.10 bound)")
sys.exit(0 if check_ratio <= 1.10 else 1)
PY
