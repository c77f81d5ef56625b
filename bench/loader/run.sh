#!/bin/sh
# Benchmark of a whole loader run against wget over loopback nginx.
#
#   bench/loader/run.sh [FILES [TOTAL_MB]]      (default 2000 files, 500 MB)
#
# Generates an update service of one product with FILES files of about
# TOTAL_MB megabytes in all, serves it with nginx on loopback, then, in one
# run:
#   1. tvkdepotsync checks the product out, and wget -r -np fetches the same
#      revision tree (nginx autoindex); wall time of both, their ratio, and
#      peak RSS of both (GNU time -v);
#   2. tvkdepotsync runs again with nothing changed: wall time, and the
#      bytes nginx sent for that run (from its access log).
# Uses the build in $BUILD (default: build/), building what is missing.
set -eu
cd "$(dirname "$0")/../.."
SRC=$(pwd)
FILES=${1:-2000}
TOTAL_MB=${2:-500}
BUILD=${BUILD:-$SRC/build}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target tvkdepotsync tvk-make-keys tvk-make-service -j"$(nproc)" >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tvk-bench-loader-XXXXXX")
NGINX_PID=""
cleanup() {
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

REV=20240101000000
REVDIR="$WORK/revs/tvkdefs/$REV"
mkdir -p "$REVDIR"
# FILES files in folders of 100, sizes spread around TOTAL_MB / FILES.
python3 - "$REVDIR" "$FILES" "$TOTAL_MB" <<'PY'
import os, sys, random
root, files, total_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
avg = total_mb * 1024 * 1024 // max(files, 1)
rnd = random.Random(1)
block = os.urandom(1 << 20)
for i in range(files):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    size = max(1, int(avg * rnd.uniform(0.5, 1.5)))
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        left, off = size, (i * 7919) % len(block)
        while left > 0:
            chunk = block[off:off + left] or block[:left]
            f.write(chunk)
            left -= len(chunk)
            off = 0
PY
SERVED="$WORK/served"
"$BUILD/bin/tvk-make-keys" --out "$WORK/keys" --name bench >/dev/null
"$BUILD/bin/tvk-make-service" --key "$WORK/keys/bench.upri" --out "$SERVED/update/10.00.0" \
    --product "tvkdefs=$WORK/revs/tvkdefs" >/dev/null
BYTES=$(du -sb "$REVDIR" | cut -f1)

# Update servers are named without a port: nginx listens on port 80 of a
# loopback address of the benchmark's own (run as root).
ADDR=127.0.98.1
PORT=80
if ss -Hltn "src $ADDR:$PORT" | grep -q .; then echo "$ADDR:$PORT is in use" >&2; exit 1; fi
mkdir -p "$WORK/nginx/tmp"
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
log_bytes() { awk '{ s += $3 } END { print s + 0 }' "$WORK/nginx/access.log"; }

loader() {
    /usr/bin/time -v -o "$1" "$BUILD/bin/tvkdepotsync" --proto http --servers "$ADDR" --prohibit-cdn \
        --update-key "$WORK/keys/bench.upub" --path "$WORK/repo" --product tvkdefs >"$WORK/loader.out"
}

echo "service: $FILES files, $BYTES bytes"
: > "$WORK/nginx/access.log"
loader "$WORK/time-loader"
LOADER_BYTES=$(log_bytes)
: > "$WORK/nginx/access.log"
/usr/bin/time -v -o "$WORK/time-wget" wget -q -r -np -nH -e robots=off -P "$WORK/wget" \
    "http://$ADDR/update/10.00.0/tvkdefs/$REV/"
WGET_BYTES=$(log_bytes)
: > "$WORK/nginx/access.log"
loader "$WORK/time-noop"
NOOP_BYTES=$(log_bytes)

LW=$(wall "$WORK/time-loader"); WW=$(wall "$WORK/time-wget"); NW=$(wall "$WORK/time-noop")
printf '%-34s %10s s  peak RSS %8s KiB  sent %12s bytes\n' "tvkdepotsync, first check-out" "$LW" "$(rss "$WORK/time-loader")" "$LOADER_BYTES"
printf '%-34s %10s s  peak RSS %8s KiB  sent %12s bytes\n' "wget -r -np, same tree" "$WW" "$(rss "$WORK/time-wget")" "$WGET_BYTES"
awk -v a="$LW" -v b="$WW" 'BEGIN { if (b > 0) printf "%-34s %10.2f\n", "wall time ratio loader / wget", a / b }'
printf '%-34s %10s s  peak RSS %8s KiB  sent %12s bytes\n' "tvkdepotsync, nothing changed" "$NW" "$(rss "$WORK/time-noop")" "$NOOP_BYTES"
