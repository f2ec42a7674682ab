#!/usr/bin/env bash
# CPU seconds and wall time of one clean build tree, with the compiler cache off.
# Usage: bench/scripts/build_cpu.sh SOURCE BUILD_DIR plain|asan|tsan [JOBS] [CPUS]
#   JOBS  parallel jobs (default: nproc); CPUS  a taskset list such as 0,1 (default: all cores).
#   TARGETS (environment) builds only these targets, e.g. TARGETS=test_store.
# Prints one line: tree, jobs, wall s, user s, sys s, user+sys s, the load average at the start.
set -euo pipefail
src=$1 dir=$2 kind=$3 jobs=${4:-$(nproc)} cpus=${5:-}
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
export CCACHE_DISABLE=1
case $kind in
  plain) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) targets=() ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DOVIK_SANITIZE=ON -DOVIK_DESKTOP=OFF -DOVIK_BENCH=OFF) targets=() ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVIK_SANITIZE_THREAD=ON -DOVIK_DESKTOP=OFF -DOVIK_BENCH=OFF)
        targets=(--target test_engine test_net test_app) ;;
  *) echo "unknown tree $kind" >&2; exit 2 ;;
esac
rm -rf "$dir"
cmake -S "$src" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
load=$(cut -d' ' -f1-3 /proc/loadavg)
[ -n "${TARGETS:-}" ] && read -ra targets <<<"--target $TARGETS"
run=(cmake --build "$dir" -j "$jobs" "${targets[@]}")
[ -n "$cpus" ] && run=(taskset -c "$cpus" "${run[@]}")
out=$(mktemp)
/usr/bin/time -f '%e %U %S' -o "$out" "${run[@]}" >"$dir/build.log" 2>&1
read -r wall user sys <"$out"
rm -f "$out"
printf '%s%s jobs=%s%s wall=%ss user=%ss sys=%ss cpu=%.0fs load=%s\n' "$kind" "${TARGETS:+ targets=$TARGETS}" "$jobs" \
  "${cpus:+ cpus=$cpus}" "$wall" "$user" "$sys" "$(echo "$user + $sys" | bc)" "$load"
