#!/usr/bin/env bash
# The yardstick of the wavelet pass: RawTherapee's Directional Pyramid
# Denoising on the same 24-megapixel 16-bit TIFF. Its cost is the time
# difference between two rawtherapee-cli runs that differ only in that tool
# (luma 50, chroma 15, Lab, manual chroma, no median), median of 5 runs each;
# then the wavelet benchmark runs in the same sitting for the ratio.
#   bash bench/rawtherapee/yardstick.sh [path/to/quillmere_bench]
# Installs Debian's rawtherapee (yardstick only; not part of set-up).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../../build/rel/bench/quillmere_bench}
if ! command -v rawtherapee-cli >/dev/null; then
  apt-get install -y --no-install-recommends rawtherapee >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++20 "$here/make_tiff.cpp" -o "$work/make_tiff" -ltiff
"$work/make_tiff" "$work/in.tif" 6000 4000

profile() {  # $1: true or false
  cat <<PP3
[Version]
AppVersion=5.9
Version=346

[Directional Pyramid Denoising]
Enabled=$1
Enhance=false
Median=false
Luma=50
Ldetail=0
Chroma=15
Method=Lab
LMethod=SLI
CMethod=MAN
C2Method=AUTO
SMethod=shal
MedMethod=soft
RGBMethod=soft
MethodMed=none
Redchro=0
Bluechro=0
Gamma=1.7
Passes=1
PP3
}
profile true > "$work/on.pp3"
profile false > "$work/off.pp3"

# Median wall time in ms of five runs of rawtherapee-cli with a profile.
median_ms() {
  local times=()
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    rawtherapee-cli -q -o "$work/out.tif" -t -p "$1" -Y -c "$work/in.tif" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
on=$(median_ms "$work/on.pp3")
off=$(median_ms "$work/off.pp3")
echo "rawtherapee-cli with Directional Pyramid Denoising: ${on} ms; without: ${off} ms; the denoise: $((on - off)) ms"
if [ -x "$bench" ]; then
  "$bench" --benchmark_filter='DetailWavelet/6000/4000|DetailPlaneMemcpy/6000/4000' 2>/dev/null | grep -E 'median'
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
