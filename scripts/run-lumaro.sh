#!/usr/bin/env bash
# Builds lumaro and starts it on port 8080 (foreground).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build -j"$(nproc)" --target lumaro
exec ./build/lumaro/lumaro
