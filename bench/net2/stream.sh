#!/bin/sh
# Runs bench_net2_stream and prints, for each row, the stream sockets'
# figure beside its bare counterpart and their ratio:
#   plain 64 KiB / 1 KiB requests   against a bare Boost.Asio TCP pair
#   TLS 64 KiB / 1 KiB requests     against a bare Boost.Asio ssl::stream
#                                   pair, and against openssl s_client
#                                   sending to openssl s_server (its own
#                                   16 KiB writes for the 64 KiB row,
#                                   records of 1 KiB for the 1 KiB row)
#   TLS handshakes per second       against openssl s_time -new on
#                                   openssl s_server
# Everything runs over 127.0.0.1.
#
#   bench/net2/stream.sh BUILD_DIR [benchmark options]
set -eu
build=${1:?build directory}
shift
work=$(mktemp -d /tmp/bench-stream-sh-XXXXXX)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$build/bin/bench_net2_stream" --benchmark_format=json "$@" > "$work/bench.json"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" > /dev/null 2>&1

# Starts openssl s_server on a free port, discarding what it receives;
# its input is a fifo this script holds open, so that it never sees the
# end of its input.
mkfifo "$work/in"
exec 3<>"$work/in"
start_s_server() {
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    openssl s_server -accept "127.0.0.1:$port" -cert "$work/cert.pem" -key "$work/key.pem" \
        < "$work/in" > /dev/null 2>&1 &
    server_pid=$!
    python3 - "$port" <<'PY' || { echo "openssl s_server did not start" >&2; exit 1; }
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1]))).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
PY
}
stop_s_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

# Bytes per second from openssl s_client to openssl s_server: $1 bytes,
# then the s_client options.
s_client_rate() {
    bytes=$1
    shift
    start_s_server
    start=$(date +%s.%N)
    head -c "$bytes" /dev/zero | openssl s_client -connect "127.0.0.1:$port" -CAfile "$work/cert.pem" \
        -verify_return_error "$@" > /dev/null 2>&1
    end=$(date +%s.%N)
    stop_s_server
    awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { print b / (e - s) }'
}

# Its own 16 KiB writes for the 64 KiB row; records of 1 KiB for the 1 KiB
# row, as the 1 KiB requests make.
openssl_tls=$(s_client_rate $((512 * 1024 * 1024)))
openssl_tls_1k=$(s_client_rate $((128 * 1024 * 1024)) -max_send_frag 1024)

start_s_server
openssl s_time -connect "127.0.0.1:$port" -CAfile "$work/cert.pem" -new -time 5 > "$work/s_time.txt" 2>&1 || true
stop_s_server
openssl_handshakes=$(sed -n 's/^\([0-9]*\) connections in \([0-9]*\) real seconds.*/\1 \2/p' "$work/s_time.txt" |
    awk '{ if ($2 > 0) print $1 / $2 }')

python3 - "$work/bench.json" "$openssl_tls" "${openssl_handshakes:-0}" "$openssl_tls_1k" <<'PY'
import json, sys
rows = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
openssl_tls, openssl_hs = float(sys.argv[2]), float(sys.argv[3])
openssl_by_size = {65536: openssl_tls, 1024: float(sys.argv[4])}
def mb(b): return b["bytes_per_second"] / 1e6
print(f"{'row':<44}{'ours':>12}{'bare':>12}{'ratio':>8}")
for kind, bare in (("plain", "asio_plain"), ("tls", "asio_tls")):
    for size in (65536, 1024):
        ours = rows.get(f"stream_{kind}/{size}/real_time")
        other = rows.get(f"{bare}/{size}/real_time")
        if ours and other:
            print(f"{kind + ' ' + str(size // 1024) + ' KiB MB/s vs ' + bare:<44}{mb(ours):>12.1f}{mb(other):>12.1f}{mb(ours) / mb(other):>8.2f}")
        ref = openssl_by_size[size]
        if ours and kind == "tls" and ref > 0:
            print(f"{kind + ' ' + str(size // 1024) + ' KiB MB/s vs s_server/s_client':<44}{mb(ours):>12.1f}{ref / 1e6:>12.1f}{mb(ours) * 1e6 / ref:>8.2f}")
hs = rows.get("stream_handshake/real_time")
if hs and openssl_hs > 0:
    print(f"{'TLS handshakes/s vs s_time -new':<44}{hs['items_per_second']:>12.1f}{openssl_hs:>12.1f}{hs['items_per_second'] / openssl_hs:>8.2f}")
PY
