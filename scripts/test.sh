#!/usr/bin/env bash
# Sets up everything, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (the benchmarks are compiled too, not run), and runs every test.
set -eEuo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
. scripts/steps.sh
steps_begin test
step="setting up (scripts/setup.sh)"
bash scripts/setup.sh
jobs=$(nproc)
step="configuring the sanitized build in build/test"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_SANITIZE=ON >/dev/null
step="building build/test"
cmake --build build/test -j "$jobs"
step="running the tests"
ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 600
