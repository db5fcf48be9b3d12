#!/usr/bin/env bash
# The whole web install of a 1 GiB client (the demo's flow, every party a
# process on loopback) against the in-place update's floor for 1 GiB
# (BM_InstallFloor of update_bench: download, decode, hash, write, no more).
# Prints both and their ratio; the goal is a ratio of at least 0.6.
#   bench/demo_bench.sh [MiB]      (run after the regular build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
mib=${1:-1024}
work=$build/demo-bench
out=$(mktemp)
# The home may lie in /tmp, linked from the work folder.
cleanup() { [[ -e $work/home ]] && rm -rf "$(readlink -f "$work/home")"; rm -rf "$work" "$out"; }
trap cleanup EXIT
"$build/peers/qh_demo" --work "$work" --client-mib "$mib" --limit 900 | tee "$out"
demo=$(sed -n "s/.*client web install of $mib MiB: \([0-9.]*\) s.*/\1/p" "$out")
[[ -n $demo ]] || { echo "demo_bench: the demo did not install the client" >&2; exit 1; }
cleanup
floor_ms=$("$build/bench/update_bench" --benchmark_filter='^BM_InstallFloor' --benchmark_format=json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["real_time"])')
python3 - "$demo" "$floor_ms" "$mib" <<'PY'
import sys
demo, floor, mib = float(sys.argv[1]), float(sys.argv[2]) / 1000.0, sys.argv[3]
print(f"web install of {mib} MiB: {demo:.2f} s; floor for 1 GiB: {floor:.2f} s; ratio {floor / demo:.2f} (goal >= 0.6)")
PY
