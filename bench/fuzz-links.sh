#!/usr/bin/env bash
# Builds the libFuzzer target for the URL parser and link extraction with clang (ASan + UBSan)
# and runs it. Usage: bench/fuzz-links.sh [seconds, default 600]
# The build goes to build-fuzz/, the corpus to bench/out/fuzz-links/ (both ignored by git).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
out=$root/build-fuzz
corpus=$root/bench/out/fuzz-links
mkdir -p "$out" "$corpus"

srcs=(src/core/url.cpp src/core/url_key.cpp src/core/unicode.cpp src/grabber/links.cpp
      bench/fuzz/fuzz_links.cpp)
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -I"$root/src")
(cd "$root" && clang++ "${flags[@]}" "${srcs[@]}" -o "$out/fuzz_links" \
   $(pkg-config --libs icu-uc libpcre2-8))

# Seeds: the inputs of the URL conformance cases, a few lines each.
fixtures=${OVIK_FIXTURES:-$root/tests/fixtures}
if [ -z "$(ls -A "$corpus")" ] && [ -f "$fixtures/url/urltestdata.json" ]; then
  python3 - "$fixtures/url/urltestdata.json" "$corpus" <<'PY'
import json, sys, os
cases = [c for c in json.load(open(sys.argv[1])) if isinstance(c, dict)]
for i in range(0, len(cases), 4):
    text = " see ".join(c["input"] for c in cases[i:i + 4]) + " (http://h/a_(1).zip), &amp; x."
    with open(os.path.join(sys.argv[2], "seed%03d" % i), "w", encoding="utf-8",
              errors="surrogatepass") as f:
        f.write(text)
PY
fi

"$out/fuzz_links" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$root/bench/out/" \
  "$corpus"
