#!/usr/bin/env bash
# Builds and runs the fuzz target for the pipe's line splitting and request decoding and the
# browser host's frame reader. Usage: bench/fuzz-pipe.sh [seconds, default 600]
# The target is written for libFuzzer, but clang 14 here can't compile this code base's C++23
# against libstdc++ 12 (std::expected, and a variant that needs conditionally trivial members),
# and libFuzzer no longer takes GCC's only coverage mode. So GCC builds it with ASan + UBSan and
# a random mutating driver of our own (bench/fuzz/random_driver.cpp): not coverage-guided. It is
# the CMake target fuzz_pipe of a sanitizer tree in build-fuzz/ (configured on the first run),
# linked from the layer libraries, so the code under fuzz is sanitized as it ships.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
out=$root/build-fuzz
corpus=$root/bench/out/fuzz-pipe
mkdir -p "$corpus"
# The sanitizer tree as scripts/test configures it, with the benchmarks' folder, which holds the
# target; only the target and the layers it links are built.
if [ ! -f "$out/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVIK_SANITIZE=ON \
    -DOVIK_DESKTOP=OFF -DOVIK_BENCH=ON
fi
cmake --build "$out" --target fuzz_pipe

if [ -z "$(ls -A "$corpus")" ]; then
  printf '\x00{"type":"catch_download","url":"http://a/f.zip","size":5,"referrer":"http://p/"}\n{"type":"ping"}\r\n' > "$corpus/lines"
  printf '\x01{"type":"add_links","links":[{"url":"http://a/1","text":"t","cookies":"c=1"}],"pageUrl":"http://p/"}\n\n' > "$corpus/short"
  python3 -c 'import sys,struct; b=b"{\"type\":\"hello\",\"version\":\"1\"}"; sys.stdout.buffer.write(b"\x02"+struct.pack("<I",len(b))+b+struct.pack("<I",3)+b"[1]")' > "$corpus/frames"
  printf '\x03\x3f[{"name":"a","value":"1"}]' > "$corpus/deep"
fi

"$out/bench/fuzz_pipe" "$seconds" "$corpus" "$root/bench/out/fuzz-pipe-crash"
