#!/usr/bin/env bash
# Extraction beside bsdtar and 7zz on the same files, in one run: a 1 GiB ZIP of 1,000 deflate
# files, a 1 GiB tar.xz and a 1 GiB 7z (LZMA2, 7zz's default level) of the same files, and a
# small 7z of 20 files of 10 KiB (hyperfine: where starting a program costs most). Medians of
# RUNS runs of each, peak RSS from /usr/bin/time. Every output tree is compared with the source.
#
#     bench/scripts/extract_bench.sh BUILD_DIR [RUNS] [ARCHIVES...]   (default: all four)
set -euo pipefail
build=${1:?build folder}
runs=${2:-5}
shift $(($# > 2 ? 2 : $#))
wanted=(set.zip set.tar.xz set.7z small.7z)
[ $# -gt 0 ] && wanted=("$@")
want() { [[ " ${wanted[*]} " == *" $1 "* ]]; }
tool=$(realpath "$build/bench/bench_extract")
work=$(mktemp -d /var/tmp/ovik-extract-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 1,000 files of 1 MiB: base64 of random bytes, about 3:4 under deflate and xz (xz -T0 cuts
# the stream into blocks, as xz does by default when it runs on several threads).
mkdir src
python3 - <<'PY'
import base64, os
for i in range(1000):
    with open(f"src/file-{i:04}.txt", "wb") as f:
        f.write(base64.b64encode(os.urandom(786432)))
PY
if want set.zip; then (cd src && 7zz a -tzip -mx=1 -bd -bso0 ../set.zip .); fi
if want set.tar.xz; then (cd src && tar -cf - . | xz -1 -T0 > ../set.tar.xz); fi
if want set.7z; then (cd src && 7zz a -t7z -bd -bso0 ../set.7z .); fi
mkdir small
python3 - <<'PY'
import base64, os
for i in range(20):
    with open(f"small/note-{i:02}.txt", "wb") as f:
        f.write(base64.b64encode(os.urandom(7680)))
PY
(cd small && 7zz a -t7z -bd -bso0 ../small.7z .)
ls -l set.* small.7z
rm -rf out && "$tool" small.7z out && diff -r small out >/dev/null || { echo "small.7z: output differs"; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

one_run() {  # name archive command...: appends "name wall rss" to runs.txt
  local name=$1 archive=$2; shift 2
  rm -rf out && mkdir out
  sync
  /usr/bin/time -f "%e %M" -o t.txt "$@" >/dev/null 2>err.txt || { cat err.txt; exit 1; }
  read -r wall rss < t.txt
  echo "$name $wall $rss" >> runs.txt
  diff -rq src "$(find out -name file-0000.txt -printf '%h')" >/dev/null || { echo "$name: output differs"; exit 1; }
}

seven() {  # 7zz unpacks a tar.xz in two steps: the tar, then its files
  7zz x -y -bd -bso0 -oout "$1" >/dev/null
  if [ -f out/set.tar ]; then 7zz x -y -bd -bso0 -oout out/set.tar >/dev/null && rm out/set.tar; fi
}
export -f seven

for archive in "${wanted[@]}"; do
  if [ "$archive" = small.7z ]; then
    echo "== small.7z (hyperfine, $((runs * 20)) runs each; median ms)"
    hyperfine -N --warmup 5 --runs $((runs * 20)) --export-json small.json \
      --prepare 'rm -rf out' -n ovik "$tool small.7z out" \
      --prepare 'rm -rf out' -n 7zz "7zz x -y -bd -bso0 -oout small.7z" \
      --prepare 'mkdir -p out' -n bsdtar "bsdtar -xf small.7z -C out" >/dev/null
    python3 - <<'PY'
import json
r = {x["command"]: x["median"] * 1000 for x in json.load(open("small.json"))["results"]}
for n in ("ovik", "bsdtar", "7zz"):
    print(f"{n} {r[n]:.2f}")
print(f"  ovik / bsdtar: {r['ovik'] / r['bsdtar']:.2f}x, ovik / 7zz: {r['ovik'] / r['7zz']:.2f}x")
PY
    continue
  fi
  echo "== $archive (runs: $runs, the three tools in turn; median wall s, median peak RSS KiB)"
  : > runs.txt
  # In turn rather than one tool's runs after another's: the machine's load drifts.
  for ((i = 0; i < runs; i++)); do
    one_run ovik "$archive" "$tool" "$archive" out
    one_run bsdtar "$archive" bsdtar -xf "$archive" -C out
    one_run 7zz "$archive" bash -c 'seven "$1"' _ "$archive"
  done
  for name in ovik bsdtar 7zz; do
    printf '%s %s %s\n' "$name" "$(awk -v n=$name '$1 == n {print $2}' runs.txt | median)" \
      "$(awk -v n=$name '$1 == n {print $3}' runs.txt | median)"
  done | tee results.txt
  awk 'NR==1 {w=$2; r=$3} NR>1 {printf "  ovik / %s: wall %.2fx, peak RSS %.2fx\n", $1, w/$2, r/$3}' results.txt
done
