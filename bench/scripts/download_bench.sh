#!/usr/bin/env bash
# Whole-download benchmarks of the engine beside curl and aria2c, against nginx on 127.0.0.1
# started here with its own configuration. Prints medians and ratios as Markdown rows.
#   bench/scripts/download_bench.sh BUILD_DIR MODE [RUNS]
# MODE: plain (1 GiB, 8 connections), throttled (256 MiB behind a 10 MiB/s-per-connection
# stream proxy, 8 and 16 connections), limit (global 5 MiB/s for about 32 s: average and worst
# 1 s window against the limit), kill (1 GiB, 10 SIGKILLs at random moments, resume, SHA-256,
# bytes fetched again per kill), rss (20 downloads x 32 connections, peak RSS).
set -euo pipefail
build=$(realpath "${1:?build dir}")
mode=${2:?mode}
runs=${3:-3}
driver="$build/bench/bench_engine_download"
work=$(mktemp -d /var/tmp/ovik-bench.XXXXXX)
chmod 755 "$work"
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/out" "$work/logs" "$work/tmp"
chmod 755 "$work/www"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
sport=$(free_port)

start_nginx() {
  cat > "$work/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 4;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
stream {
  log_format sent '\$bytes_sent';
  access_log $work/logs/stream.log sent;
  server { listen 127.0.0.1:$sport; proxy_pass 127.0.0.1:$port; proxy_download_rate 10m; }
}
EOF
  nginx -c "$work/nginx.conf" -p "$work" -e "$work/logs/error.log"
}

make_file() {  # name MiB
  head -c $(($2 * 1048576)) /dev/urandom > "$work/www/$1"
  chmod 644 "$work/www/$1"
}

# measure LABEL OUTFILE CMD...: appends "label wall cpu rss_kib" to $work/results
measure() {
  local label=$1 out=$2
  shift 2
  rm -rf "$work/out"/* "$work/state"
  /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || {
    echo "failed: $label" >&2
    cat "$work/err" >&2
    return 1
  }
  read -r wall user sys rss < <(tail -1 "$work/t")
  if [ -n "$out" ] && [ -n "${expect_sha:-}" ]; then
    local got
    got=$(sha256sum < "$out" | cut -d' ' -f1)
    [ "$got" = "$expect_sha" ] || { echo "SHA-256 mismatch: $label" >&2; return 1; }
  fi
  echo "$label $wall $(echo "$user + $sys" | bc) $rss" >> "$work/results"
}

# rated LABEL LIMIT OUTFILE CMD...: measure, while a sampler reads the bytes written into
# $work/out (allocated blocks of the sparse files, .aria2 control files left out) every 50 ms;
# appends "label average/limit worst-1s-window/limit transfer-seconds" to $work/rates.
rated() {
  local label=$1 limit=$2
  shift 2
  rm -rf "$work/out"/* "$work/samples"
  python3 - "$work/out" "$work/samples" <<'EOF' &
import os, sys, time
d, out = sys.argv[1], sys.argv[2]
with open(out, "w") as f:
    while True:
        total = 0
        for n in os.listdir(d):
            if n.endswith(".aria2"):
                continue
            try:
                total += os.stat(os.path.join(d, n)).st_blocks * 512
            except FileNotFoundError:
                pass
        f.write(f"{time.monotonic()} {total}\n")
        f.flush()
        time.sleep(0.05)
EOF
  local sampler=$!
  # The download must not start before the first (empty) sample: bytes written before it
  # would count without their time and inflate the average.
  while [ ! -s "$work/samples" ]; do sleep 0.01; done
  measure "$label" "$@" || { kill "$sampler"; return 1; }
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  python3 - "$work/samples" "$limit" "$label" >> "$work/rates" <<'EOF'
import sys
s = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 2]
limit, label = float(sys.argv[2]), sys.argv[3]
final = s[-1][1]
first = next(i for i, (t, b) in enumerate(s) if b > 0)
assert first > 0, "the sampler started after the first bytes"
t0 = s[first - 1][0]  # the transfer began between these two samples
t1 = next(t for t, b in s if b >= final)
worst = 0.0
for i in range(first - 1, len(s)):
    ti, bi = s[i]
    for tj, bj in s[i:]:
        if tj - ti >= 1.0:
            if tj <= t1 + 0.06:
                worst = max(worst, (bj - bi) / (tj - ti))
            break
print(label, f"{final / (t1 - t0) / limit:.4f}", f"{worst / limit:.4f}", f"{t1 - t0:.2f}")
EOF
}

eng=("$driver" --dir "$work/out" --state "$work/state")

report() {  # prints medians per label, then ratios against the engine
  python3 - "$work/results" <<'EOF'
import sys, statistics, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    label, wall, cpu, rss = line.split()
    rows[label].append((float(wall), float(cpu), int(rss)))
med = {k: tuple(statistics.median(x[i] for x in v) for i in range(3)) for k, v in rows.items()}
print("| run | n | median wall s | median CPU s | median peak RSS MiB |")
print("|---|---|---|---|---|")
for k, (w, c, r) in med.items():
    print(f"| {k} | {len(rows[k])} | {w:.2f} | {c:.2f} | {r/1024:.1f} |")
eng = [k for k in med if k.startswith("engine")]
for e in eng:
    suffix = e[len("engine"):]
    for k in med:
        if k != e and k.endswith(suffix) and not k.startswith("engine"):
            w = med[e][0] / med[k][0]; c = med[e][1] / med[k][1] if med[k][1] else float("nan")
            r = med[e][2] / med[k][2]
            print(f"ratio {e} / {k}: wall {w:.2f}x, CPU {c:.2f}x, RSS {r:.2f}x")
EOF
}

start_nginx
case "$mode" in
  plain)
    make_file big.bin 1024
    expect_sha=$(sha256sum < "$work/www/big.bin" | cut -d' ' -f1)
    url="http://127.0.0.1:$port/big.bin"
    for _ in $(seq "$runs"); do
      measure curl "$work/out/c.bin" curl -sf -o "$work/out/c.bin" "$url"
      measure aria2c "$work/out/a.bin" aria2c -q -x8 -s8 -k1M --file-allocation=none \
        --allow-overwrite=true -d "$work/out" -o a.bin "$url"
      measure engine "$work/out/download.bin" "${eng[@]}" --url "$url" --connections 8
    done
    ;;
  throttled)
    make_file mid.bin 256
    expect_sha=$(sha256sum < "$work/www/mid.bin" | cut -d' ' -f1)
    url="http://127.0.0.1:$sport/mid.bin"
    for n in 8 16; do
      for _ in $(seq "$runs"); do
        measure "aria2c-x$n" "$work/out/a.bin" aria2c -q -x$((n > 16 ? 16 : n)) -s$n -k1M \
          --file-allocation=none --allow-overwrite=true -d "$work/out" -o a.bin "$url"
        measure "engine-x$n" "$work/out/download.bin" "${eng[@]}" --url "$url" --connections $n
      done
    done
    measure curl-x1 "$work/out/c.bin" curl -sf -o "$work/out/c.bin" "$url"
    ;;
  limit)
    make_file lim.bin 160
    expect_sha=$(sha256sum < "$work/www/lim.bin" | cut -d' ' -f1)
    url="http://127.0.0.1:$port/lim.bin"
    lim=5242880
    for _ in $(seq "$runs"); do
      rated engine-5MiBps $lim "$work/out/download.bin" "${eng[@]}" --url "$url" --connections 8 \
        --limit $lim
      rated aria2c-5MiBps $lim "$work/out/a.bin" aria2c -q -x8 -s8 -k1M --file-allocation=none \
        --max-overall-download-limit=5M --allow-overwrite=true -d "$work/out" -o a.bin "$url"
    done
    echo "160 MiB at 5 MiB/s: 32.00 s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 - "$work/rates" <<'EOF'
import sys, statistics, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    label, avg, worst, secs = line.split()
    rows[label].append((float(avg), float(worst), float(secs)))
for k, v in rows.items():
    print(f"{k}: {len(v)} runs; average/limit median {statistics.median(x[0] for x in v):.4f} "
          f"(each {' '.join(f'{x[0]:.4f}' for x in v)}); worst 1 s window/limit "
          f"{max(x[1] for x in v):.4f} (each {' '.join(f'{x[1]:.4f}' for x in v)}); "
          f"transfer median {statistics.median(x[2] for x in v):.2f} s")
EOF
    ;;
  kill)
    # 1 GiB through the 10 MiB/s-per-connection proxy (about 13 s with 8 connections), killed
    # 10 times at random moments spread over the download: kill k comes when the partial file
    # holds a random point of the k-th of 10 equal stretches of the file (allocated blocks of
    # the sparse file, unflushed data included: a SIGKILL keeps the page cache). The proxy logs
    # the bytes it sent per connection: what went out beyond the file's size, per kill, is what
    # each crash cost. The bound is one flush window per connection: 8 MiB or a second of data,
    # whichever comes first (at 10 MiB/s per connection, 8 MiB), times 8 connections.
    make_file k.bin 1024
    sha=$(sha256sum < "$work/www/k.bin" | cut -d' ' -f1)
    size=$(stat -c %s "$work/www/k.bin")
    url="http://127.0.0.1:$sport/k.bin"
    window=$((8 * 1048576 * 8))
    ok=0
    : > "$work/kills"
    for r in $(seq "$runs"); do
      rm -rf "$work/out"/* "$work/state"
      : > "$work/logs/stream.log"
      kills=0
      lives=""
      for k in $(seq 0 9); do
        at=$(python3 -c "import random; print(int(($k + 0.1 + 0.8 * random.random()) * $size / 10))")
        "$driver" --url "$url" --dir "$work/out" --state "$work/state" --connections 8 \
          >/dev/null 2>&1 &
        pid=$!
        born=$(date +%s.%N)
        while kill -0 "$pid" 2>/dev/null; do
          held=$(stat -c '%b*%B' "$work/out/download.bin.part" 2>/dev/null || echo 0)
          [ $((held)) -ge "$at" ] && break
          sleep 0.02
        done
        kill -9 "$pid" 2>/dev/null && kills=$((kills + 1)) || true
        wait "$pid" 2>/dev/null || true
        lives="$lives $(echo "$(date +%s.%N) - $born" | bc | cut -c1-4)"
      done
      "$driver" --url "$url" --dir "$work/out" --state "$work/state" --connections 8
      sleep 1  # the proxy logs each session as it closes
      got=$(sha256sum < "$work/out/download.bin" | cut -d' ' -f1)
      integrity=$(sqlite3 "$work/state/downloads.db" 'PRAGMA integrity_check')
      sent=$(awk '{s += $1} END {printf "%d", s}' "$work/logs/stream.log")
      extra=$((sent - size))
      per=$((kills > 0 ? extra / kills : 0))
      echo "$per" >> "$work/kills"
      echo "run $r: $kills kills (runs lived s:$lives), SHA-256" \
        "$([ "$got" = "$sha" ] && echo match || echo MISMATCH), store $integrity," \
        "$extra B beyond the file, $per B per kill" \
        "($(echo "scale=3; $per / $window" | bc) of 8 connections x 8 MiB)," \
        "load $(cut -d' ' -f1 /proc/loadavg)"
      [ "$got" = "$sha" ] && ok=$((ok + 1))
    done
    echo "$ok of $runs runs matched; bytes fetched again per kill, median:" \
      "$(sort -n "$work/kills" | awk '{a[NR] = $1} END {printf "%.1f MiB", a[int((NR + 1) / 2)] / 1048576}')" \
      "against a bound of $((window / 1048576)) MiB"
    exit 0
    ;;
  rss)
    make_file r.bin 64
    url="http://127.0.0.1:$port/r.bin"
    for i in $(seq 20); do echo "$url"; echo "  out=r$i.bin"; done > "$work/list"
    for _ in $(seq "$runs"); do
      measure engine-20dl "" "${eng[@]}" --url "$url" --connections 32 --count 20
      measure aria2c-20dl "" aria2c -q -j20 -x16 -s32 -k1M --file-allocation=none \
        --allow-overwrite=true -d "$work/out" -i "$work/list"
    done
    ;;
esac
report
