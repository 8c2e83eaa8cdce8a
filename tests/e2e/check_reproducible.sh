#!/usr/bin/env bash
# Two builds of the same sources in different folders give the same bytes: copies the tracked
# sources into two scratch folders of different names and depths, builds the logging module (its
# objects carry the callers' file names) in each without ccache, and compares the archives. The
# callers are named from the source root (src/logging/logger.cpp), never by the build's folder.
# With --binary, the whole exporter is built and its binaries compared too (slow).
#   check_reproducible.sh SOURCE_DIR [--binary]
set -euo pipefail

source_dir=$(readlink -f "${1:?usage: check_reproducible.sh SOURCE_DIR}")
for tool in git cmake tar cmp strings; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

scratch=$(mktemp -d /tmp/unitscope-reproducible.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export CCACHE_DISABLE=1
targets=(unitscope_common unitscope_logging)
outputs=(libunitscope_common.a libunitscope_logging.a)
if [[ ${2:-} == --binary ]]; then
  targets+=(unitscope)
  outputs+=(unitscope)
fi

for copy in one/sources two/deeper/other-name; do
  mkdir -p "$scratch/$copy"
  git -C "$source_dir" ls-files -z | tar -C "$source_dir" --null -T - -cf - | tar -C "$scratch/$copy" -xf -
  cmake -S "$scratch/$copy" -B "$scratch/$copy/build" -DCMAKE_BUILD_TYPE=Release \
    -DUNITSCOPE_TESTS=OFF >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
  cmake --build "$scratch/$copy/build" -j 2 --target "${targets[@]}" >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; exit 1; }
done

failed=0
for lib in "${outputs[@]}"; do
  if cmp "$scratch/one/sources/build/$lib" "$scratch/two/deeper/other-name/build/$lib"; then
    echo "ok: $lib is the same in both folders"
  else
    echo "FAILED: $lib differs between the folders"; failed=1
  fi
done
archive=$scratch/one/sources/build/libunitscope_logging.a
names=$(strings "$archive" | grep -o '[[:graph:]]*src/logging/logger\.cpp' | sort -u)
if [[ $names == src/logging/logger.cpp ]]; then
  echo "ok: callers are named from the source root"
else
  echo "FAILED: callers named ${names:-nowhere}, not src/logging/logger.cpp"; failed=1
fi
if strings "$archive" | grep -q "$scratch"; then
  echo "FAILED: the build folder is in the objects"; failed=1
else
  echo "ok: the build folder is nowhere in the objects"
fi
exit $failed
