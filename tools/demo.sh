#!/usr/bin/env bash
# Runs the main job on the embedded default: an SQLite database in a temporary folder.
set -euo pipefail
build=${1:-build}
tool="$build/tools/tarndb-bench/tarndb-bench"
if [ -x "$tool" ]; then
  exec "$tool"
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/examples/tarn_example_commit" "$dir/demo.db"
