#!/usr/bin/env bash
# Builds and runs the fuzz target for the pipe's line splitting and request decoding and the
# browser host's frame reader. Usage: bench/fuzz-pipe.sh [seconds, default 600]
# Needs the plain tree in build/ (for the layers the target only links). The target is written
# for libFuzzer, but clang 14 here can't compile this code base's C++23 against libstdc++ 12
# (std::expected, and a variant that needs conditionally trivial members), and libFuzzer no
# longer takes GCC's only coverage mode. So GCC builds it with ASan + UBSan and a random
# mutating driver of our own (bench/fuzz/random_driver.cpp): not coverage-guided.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
out=$root/build-fuzz
corpus=$root/bench/out/fuzz-pipe
mkdir -p "$out" "$corpus"
b=$root/build
(cd "$root" && g++ -std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined \
   -fno-omit-frame-pointer -Isrc -I. \
   src/bridge/protocol.cpp host/relay.cpp src/core/unicode.cpp bench/fuzz/fuzz_pipe.cpp \
   bench/fuzz/random_driver.cpp "$b/host/libovik_host_relay.a" "$b/src/net/libovik_layer_net.a" \
   "$b/src/store/libovik_layer_store.a" "$b/src/platform/libovik_layer_platform.a" \
   "$b/src/core/libovik_layer_core.a" "$b/src/pipe/libovik_layer_pipe.a" \
   $(pkg-config --libs icu-uc icu-i18n libcurl sqlite3 openssl libsecret-1) -lfmt -lpthread \
   -o "$out/fuzz_pipe")

if [ -z "$(ls -A "$corpus")" ]; then
  printf '\x00{"type":"catch_download","url":"http://a/f.zip","size":5,"referrer":"http://p/"}\n{"type":"ping"}\r\n' > "$corpus/lines"
  printf '\x01{"type":"add_links","links":[{"url":"http://a/1","text":"t","cookies":"c=1"}],"pageUrl":"http://p/"}\n\n' > "$corpus/short"
  python3 -c 'import sys,struct; b=b"{\"type\":\"hello\",\"version\":\"1\"}"; sys.stdout.buffer.write(b"\x02"+struct.pack("<I",len(b))+b+struct.pack("<I",3)+b"[1]")' > "$corpus/frames"
  printf '\x03\x3f[{"name":"a","value":"1"}]' > "$corpus/deep"
fi

"$out/fuzz_pipe" "$seconds" "$corpus" "$root/bench/out/fuzz-pipe-crash"
