#!/usr/bin/env bash
# Builds and runs the fuzz target for remote control's relay frames and box opener.
# Usage: bench/fuzz-remote.sh [seconds, default 600]
# Needs the plain tree in build/ (for the layers the target only links). Built like
# bench/fuzz-pipe.sh: GCC with ASan + UBSan and our random mutating driver (not coverage-guided),
# the remote layer's own sources compiled in with the sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
out=$root/build-fuzz
corpus=$root/bench/out/fuzz-remote
mkdir -p "$out" "$corpus"
b=$root/build
(cd "$root" && g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined \
   -fno-omit-frame-pointer -Isrc -I. -DOVIK_DEFAULT_RELAY_URL='"https://relay.ovik.example"' \
   src/remote/identity.cpp src/remote/sealing.cpp src/remote/shared.cpp src/remote/handshake.cpp \
   src/remote/frames.cpp src/core/unicode.cpp bench/fuzz/fuzz_remote.cpp bench/fuzz/random_driver.cpp \
   "$b/src/engine/libovik_layer_engine.a" "$b/src/net/libovik_layer_net.a" \
   "$b/src/store/libovik_layer_store.a" "$b/src/platform/libovik_layer_platform.a" \
   "$b/src/core/libovik_layer_core.a" \
   $(pkg-config --libs icu-uc icu-i18n libcurl sqlite3 openssl libsecret-1) -lfmt -lpthread \
   -o "$out/fuzz_remote")

if [ -z "$(ls -A "$corpus")" ]; then
  # Frames: a hello, a sealed request, a sealed pair request, a gone, a forged box.
  printf '\x00{"from":"x","m":{"t":"hello","pub":"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo","salt":"AAAAAAAAAAAAAAAAAAAAAA","pair":true}}\n#p{"op":"list","re":1}\n#q{"op":"pair","name":" P "}\n{"from":"p","gone":true}\n{"from":"q","m":{"t":"box","n":1,"d":"AAAA"}}\n' > "$corpus/frames"
  printf '\x01{"d":"4xms03Yfcdq5e4xUYI8sYLjOddKDP0oOUlj-k_WcQQ","n":1,"t":"box"}' > "$corpus/box"
  printf '\x02-_8AQIDBAU' > "$corpus/b64"
  printf '\x03\x3f{"k":[1]}' > "$corpus/deep"
fi

"$out/fuzz_remote" "$seconds" "$corpus" "$root/bench/out/fuzz-remote-crash"
