#!/usr/bin/env bash
# The yardsticks of the merge benchmarks: Debian's enfuse (exposure fusion
# and focus stacking), hugin-tools (align_image_stack and pano_trafo) and
# libvips-tools (the mean and median of a stack), installed here if missing
# (yardsticks only; not part of set-up), then the merge benchmarks, which
# run each tool beside our merge on the same 24-megapixel 16-bit TIFFs in
# the same sitting.
#   bash bench/merge/yardstick.sh [path/to/quillmere_bench]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../../build/release/bench/quillmere_bench}
missing=()
command -v enfuse >/dev/null || missing+=(enfuse)
command -v align_image_stack >/dev/null && command -v pano_trafo >/dev/null || missing+=(hugin-tools)
command -v vips >/dev/null || missing+=(libvips-tools)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "$(enfuse --version | head -n 1); hugin-tools $(dpkg-query -W -f '${Version}' hugin-tools); $(vips --version)"
echo "cores: $(nproc); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" --benchmark_filter='^Merge' --benchmark_counters_tabular=true 2>&1 | grep -E 'median|Benchmark|ERROR|error'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
