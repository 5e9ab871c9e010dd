#!/usr/bin/env bash
# Runs tarndb-bench with --chart and takes a headless browser's screenshot of
# the chart, to look at it as a reader would.
#
#   chart-preview.sh BUILD [OUT.png] [tarndb-bench options...]
set -euo pipefail
build=${1:-build}
out=${2:-chart-preview.png}
shift $(( $# >= 2 ? 2 : $# ))
tool="$build/tools/tarndb-bench/tarndb-bench"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" --no-progress --duration 6 "$@" --chart "$dir/chart.svg" >/dev/null || true
# The browser wants a home of its own; nothing of it is kept.
HOME="$dir" chromium --headless --no-sandbox --disable-gpu --hide-scrollbars \
  --screenshot="$dir/shot.png" --window-size=1000,760 "file://$dir/chart.svg" >/dev/null 2>&1
cp "$dir/shot.png" "$out"
echo "chart-preview: $out"
