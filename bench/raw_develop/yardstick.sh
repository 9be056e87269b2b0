#!/usr/bin/env bash
# The yardsticks of RAW development: darktable-cli and rawtherapee-cli
# developing the same 24 MP DNG to a 2560-pixel JPEG at quality 90, timed in
# the same run as ours (bench/raw_develop_bench.cpp, medians of 5; wall, CPU
# and peak memory of each).
#   bash bench/raw_develop/yardstick.sh [path/to/quillmere_bench]
# Installs Debian's darktable and rawtherapee (yardsticks only; not part of
# set-up).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../../build/release/bench/quillmere_bench}
missing=()
command -v darktable-cli >/dev/null || missing+=(darktable)
command -v rawtherapee-cli >/dev/null || missing+=(rawtherapee)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "darktable: $(darktable-cli --version 2>/dev/null | head -n1)"
echo "rawtherapee: $(rawtherapee-cli -v 2>/dev/null | head -n1)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" --benchmark_filter='RawDngTo2560Jpeg/' --benchmark_counters_tabular=true 2>/dev/null | grep -E 'Benchmark|median'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
