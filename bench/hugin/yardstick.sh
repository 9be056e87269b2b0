#!/usr/bin/env bash
# The yardstick of panorama stitching and of the frame spread: Hugin's
# command-line chain and its matcher, run beside ours in the same sitting by
# the Panorama and Spread benchmarks (bench/panorama_bench.cpp).
#   bash bench/hugin/yardstick.sh [path/to/quillmere_bench] [benchmark filter]
# Installs Debian's hugin-tools and enblend (yardstick only; not part of set-up).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../../build/release/bench/quillmere_bench}
filter=${2:-'Panorama/6000/4000|Spread/20'}
missing=()
for tool in pto_gen cpfind cpclean autooptimiser pano_modify nona; do
  command -v "$tool" >/dev/null || { missing+=(hugin-tools); break; }
done
command -v enblend >/dev/null || missing+=(enblend)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
# Hugin's tools are built with OpenMP, whose workers spin between parallel
# regions by default: on a loaded machine the spinning threads steal the cores
# the work needs and inflate Hugin's time many times over, flattering our ratio.
export OMP_WAIT_POLICY=passive
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" --benchmark_filter="$filter" --benchmark_counters_tabular=true
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
