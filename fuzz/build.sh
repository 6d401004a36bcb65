#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UBSan, apart from the
# normal build (panic stacks are left out). Usage: fuzz/build.sh [out-dir]; then e.g.
#   build/fuzz/json_reader_fuzz -max_total_time=600 build/fuzz/corpus fuzz/seeds
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="${1:-$root/build/fuzz}"
mkdir -p "$out/obj" "$out/corpus"

need=(clang libclang-rt-14-dev libfmt-dev libre2-dev libssl-dev libboost1.81-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y -q "${missing[@]}" >/dev/null
fi

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=undefined -I"$root/src" -DBOOST_STACKTRACE_USE_NOOP)
objs=()
for src in "$root"/src/ostrel/*.cpp "$root"/src/ostrel/binpack/*.cpp "$root"/src/Tessaly/*.cpp \
           "$root"/src/lumic/*.cpp "$root"/src/goutils/gnss/*.cpp "$root"/src/goutils/gis/*.cpp \
           "$root"/src/goutils/utils/strnum.cpp "$root"/src/ostrel/gotask/task_pool.cpp \
           "$root"/src/plg/plgnet/multipart.cpp "$root"/src/pkg/cellpull/cell_unpack_packet.cpp; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
    clang++ "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
for target in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  clang++ "${flags[@]}" -fsanitize=fuzzer "$target" "${objs[@]}" -o "$out/$name" \
    -lfmt -lre2 -lcrypto -ldl -lpthread
  echo "built $out/$name"
done
