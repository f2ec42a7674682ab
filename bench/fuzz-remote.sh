#!/usr/bin/env bash
# Builds and runs the fuzz target for remote control's relay frames and box opener.
# Usage: bench/fuzz-remote.sh [seconds, default 600]
# Built like bench/fuzz-pipe.sh: GCC with ASan + UBSan and our random mutating driver (not
# coverage-guided), as the CMake target fuzz_remote of the sanitizer tree in build-fuzz/, linked
# from the layer libraries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
out=$root/build-fuzz
corpus=$root/bench/out/fuzz-remote
mkdir -p "$corpus"
# The sanitizer tree as scripts/test configures it, with the benchmarks' folder, which holds the
# target; only the target and the layers it links are built.
if [ ! -f "$out/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVIK_SANITIZE=ON \
    -DOVIK_DESKTOP=OFF -DOVIK_BENCH=ON
fi
cmake --build "$out" --target fuzz_remote

if [ -z "$(ls -A "$corpus")" ]; then
  # Frames: a hello, a sealed request, a sealed pair request, a gone, a forged box.
  printf '\x00{"from":"x","m":{"t":"hello","pub":"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo","salt":"AAAAAAAAAAAAAAAAAAAAAA","pair":true}}\n#p{"op":"list","re":1}\n#q{"op":"pair","name":" P "}\n{"from":"p","gone":true}\n{"from":"q","m":{"t":"box","n":1,"d":"AAAA"}}\n' > "$corpus/frames"
  printf '\x01{"d":"4xms03Yfcdq5e4xUYI8sYLjOddKDP0oOUlj-k_WcQQ","n":1,"t":"box"}' > "$corpus/box"
  printf '\x02-_8AQIDBAU' > "$corpus/b64"
  printf '\x03\x3f{"k":[1]}' > "$corpus/deep"
fi

"$out/bench/fuzz_remote" "$seconds" "$corpus" "$root/bench/out/fuzz-remote-crash"
