#!/usr/bin/env bash
# Sets up everything, builds Quillmere and starts it.
set -eEuo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
. scripts/steps.sh
steps_begin run
step="setting up (scripts/setup.sh)"
bash scripts/setup.sh
step="configuring the release build in build/release"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF >/dev/null
step="building build/release"
cmake --build build/release -j "$(nproc)" --target quillmere
exec build/release/app/quillmere "$@"
