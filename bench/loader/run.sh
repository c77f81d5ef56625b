#!/bin/sh
# Benchmark of whole loader runs against wget over loopback nginx.
#
#   bench/loader/run.sh [quick]
#
# Generates update services, serves them with nginx on loopback and prints,
# each beside its reference and the ratio:
#   - for three tree shapes (2,000 files of 525 MB in all, 20 files of
#     25 MB, 20,000 files of 25 KB): tvkdepotsync's first check-out beside
#     wget -r -np of the same revision tree (every file still verified and
#     cached by the loader), then a rerun with nothing changed beside that
#     first check-out;
#   - a diff update in which 1 % of the 2,000 files changed, beside the
#     first check-out;
#   - the peak memory of a check-out of one 2 GB file in repository mode and
#     in mirror mode (GNU time -v, the largest resident set of the run).
# Wall time and peak RSS come from GNU time -v; one run of each. "quick"
# makes every tree a tenth of its size (a check of the script, not figures).
# Uses the build in $BUILD (default: build/), building what is missing.
set -eu
cd "$(dirname "$0")/../.."
SRC=$(pwd)
BUILD=${BUILD:-$SRC/build}
SCALE=1
[ "${1:-}" = quick ] && SCALE=10

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target tvkdepotsync tvk-make-keys tvk-make-service -j"$(nproc)" >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tvk-bench-loader-XXXXXX")
NGINX_PID=""
cleanup() {
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

REV1=20240101000000
REV2=20240102000000
SERVED="$WORK/served"
"$BUILD/bin/tvk-make-keys" --out "$WORK/keys" --name bench >/dev/null

# make_tree DIR FILES TOTAL_BYTES SPARSE: FILES files in folders of 100,
# sizes spread around TOTAL_BYTES / FILES (exactly that for one file);
# SPARSE=1 makes them holes (for the memory rows, where the content does not
# matter).
make_tree() {
    python3 - "$@" <<'PY'
import os, sys, random
root, files, total, sparse = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
avg = total // max(files, 1)
rnd = random.Random(1)
block = os.urandom(1 << 20)
for i in range(files):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    size = avg if files == 1 else max(1, int(avg * rnd.uniform(0.5, 1.5)))
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        if sparse:
            f.truncate(size)
            continue
        left, off = size, (i * 7919) % len(block)
        while left > 0:
            chunk = block[off:off + left] or block[:left]
            f.write(chunk)
            left -= len(chunk)
            off = 0
PY
}

# service NAME [--diff-from REV]: the service of the revisions below
# $WORK/revs/NAME, served below /NAME/update.
service() {
    name=$1
    shift
    "$BUILD/bin/tvk-make-service" --key "$WORK/keys/bench.upri" --out "$SERVED/$name/update/10.00.0" \
        --product "tvkdefs=$WORK/revs/$name" "$@" >/dev/null
}

# Update servers are named without a port: nginx listens on port 80 of a
# loopback address of the benchmark's own (run as root).
ADDR=127.0.98.1
PORT=80
if ss -Hltn "src $ADDR:$PORT" | grep -q .; then echo "$ADDR:$PORT is in use" >&2; exit 1; fi
mkdir -p "$WORK/nginx/tmp" "$SERVED"
cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 256; }
http {
    log_format bench '\$request_uri \$status \$body_bytes_sent';
    access_log $WORK/nginx/access.log bench;
    client_body_temp_path $WORK/nginx/tmp/body;
    proxy_temp_path $WORK/nginx/tmp/proxy;
    fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
    scgi_temp_path $WORK/nginx/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    server {
        listen $ADDR:$PORT;
        root $SERVED;
        autoindex on;
    }
}
CONF
/usr/sbin/nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
for i in $(seq 50); do
    ss -Hltn "src $ADDR:$PORT" | grep -q . && break
    sleep 0.1
done

# Wall seconds and peak RSS (KiB) from GNU time -v output in file $1.
wall() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$1"; }
rss() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }
sent() { awk '{ s += $3 } END { print s + 0 }' "$WORK/nginx/access.log"; }

# loader TIMEFILE NAME REPO [ARGS...]: one run of the loader over service
# NAME into REPO; fails the benchmark when the run fails.
loader() {
    timefile=$1 name=$2 repo=$3
    shift 3
    : > "$WORK/nginx/access.log"
    if ! /usr/bin/time -v -o "$timefile" "$BUILD/bin/tvkdepotsync" --proto http --servers "$ADDR" \
        --prohibit-cdn --update-url "/$name/update" --update-key "$WORK/keys/bench.upub" --path "$repo" \
        --product tvkdefs "$@" >"$WORK/loader.out" 2>&1; then
        cat "$WORK/loader.out" >&2
        exit 1
    fi
}

wget_tree() {
    : > "$WORK/nginx/access.log"
    /usr/bin/time -v -o "$1" wget -q -r -np -nH -e robots=off -P "$WORK/wget-$2" \
        "http://$ADDR/$2/update/10.00.0/tvkdefs/$REV1/"
}

# row LABEL A_FILE B_LABEL B_FILE: one line of the table, A beside B.
row() {
    a=$(wall "$2") b=$(wall "$4")
    awk -v l="$1" -v a="$a" -v bl="$3" -v b="$b" -v r="$(rss "$2")" \
        'BEGIN { printf "%-44s %8.2f s  %-26s %8.2f s  ratio %5.2f  (peak RSS %s KiB)\n", l, a, bl, b, (b > 0 ? a / b : 0), r }'
}

echo "whole runs, one each; wall time from GNU time -v"
for shape in "2000 524288000 2,000 files of 525 MB" "20 524288000 20 files of 25 MB" \
             "20000 512000000 20,000 files of 25 KB"; do
    set -- $shape
    files=$(( $1 / (SCALE > 1 && $1 >= 100 ? SCALE : 1) )) total=$(( $2 / SCALE ))
    shift 2
    label="$*"
    name="s$files"
    make_tree "$WORK/revs/$name/$REV1" "$files" "$total" 0
    service "$name"
    loader "$WORK/t-$name-first" "$name" "$WORK/repo-$name"
    first_sent=$(sent)
    wget_tree "$WORK/t-$name-wget" "$name"
    loader "$WORK/t-$name-rerun" "$name" "$WORK/repo-$name"
    rerun_sent=$(sent)
    row "$label: first check-out" "$WORK/t-$name-first" "wget -r -np" "$WORK/t-$name-wget"
    row "$label: rerun, nothing changed ($rerun_sent B)" "$WORK/t-$name-rerun" "first check-out" "$WORK/t-$name-first"
    rm -rf "$WORK/wget-$name"
    if [ "$files" -eq $(( 2000 / (SCALE > 1 ? SCALE : 1) )) ]; then
        # 1 % of the files changed in a few bytes each: the service offers
        # patches from the first revision.
        cp -al "$WORK/revs/$name/$REV1" "$WORK/revs/$name/$REV2"
        step=100
        for f in $(cd "$WORK/revs/$name/$REV2" && find . -type f | sort | awk -v s=$step 'NR % s == 1'); do
            p="$WORK/revs/$name/$REV2/$f"
            cp "$p" "$p.new" && printf 'changed' | dd of="$p.new" bs=1 seek=1000 conv=notrunc status=none
            mv "$p.new" "$p"
        done
        service "$name" --diff-from "$REV1"
        loader "$WORK/t-$name-diff" "$name" "$WORK/repo-$name"
        row "$label: diff update of 1 % ($(sent) B)" "$WORK/t-$name-diff" "first check-out" "$WORK/t-$name-first"
    fi
    rm -rf "$WORK/repo-$name" "$WORK/revs/$name" "$SERVED/$name"
done

# One 2 GB file: the peak memory of both modes.
big=$(( 2 * 1024 * 1024 * 1024 / SCALE ))
make_tree "$WORK/revs/big/$REV1" 1 "$big" 1
service big
loader "$WORK/t-big-repo" big "$WORK/repo-big"
rm -rf "$WORK/repo-big"
loader "$WORK/t-big-mirror" big "$WORK/mirror-big" --mode mirror
rm -rf "$WORK/mirror-big"
for mode in repo mirror; do
    awk -v m="$mode" -v r="$(rss "$WORK/t-big-$mode")" -v s="$big" -v w="$(wall "$WORK/t-big-$mode")" \
        'BEGIN { printf "%-44s %8.2f s  peak RSS %8d KiB  limit %8d KiB  ratio %5.2f\n", "one file of " s " B, " m " mode", w, r, 65536, r / 65536 }'
done
