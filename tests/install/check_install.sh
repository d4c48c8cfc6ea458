#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a consumer that finds it
# with find_package(zubpc) and compiles every installed header on its own. Internal helpers are
# neither installed nor exported.
set -euo pipefail
build_dir=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
include="$scratch/prefix/include/zubpc"
for internal in core/overwrite_guard.h builder/sort_workspace.h builder/build_sizing.h formats/las/las_reader.h; do
  if [ -e "$include/$internal" ]; then echo "internal header installed: $internal" >&2; exit 1; fi
done
for public in cloud/point_cloud.h core/result_codes.h host/unicode_string.h; do
  if [ ! -e "$include/$public" ]; then echo "public header missing: $public" >&2; exit 1; fi
done
library=$(find "$scratch/prefix" -name 'libzubpc.so.*' -type f | head -1)
if nm -DC --defined-only "$library" | grep -E 'LockFileSet::|ZubPCOverwriteGuard::|ZubPCSortWorkspace::|ComputeBuildSizing'; then
  echo "internal helpers are exported" >&2
  exit 1
fi
cmake -S "$source_dir/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" -j 4 >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib:$scratch/prefix/lib/x86_64-linux-gnu" "$scratch/consumer/consumer"
