#!/usr/bin/env bash
# Sets up everything, builds Quillmere and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target quillmere
exec build/release/app/quillmere "$@"
