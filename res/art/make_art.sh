#!/usr/bin/env bash
# Redraws res/img and res/img/2x from res/art/make_art.cpp (uses the build folder given, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target quillane-res-art
"$BUILD/res/quillane-res-art" res/img
