#!/usr/bin/env bash
# Times `zorvel -t -p` on this machine against ps and pstree, and against
# the floor: a reader that opens exactly the files the live layer needs.
# All side by side in one hyperfine run, output to a file.
#   benchmarks/live_run.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: live_run.sh BUILD_DIR [RUNS]}
runs=${2:-300}
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "processes: $(ls /proc | grep -c '^[0-9]'), threads: $(ps -eL --no-headers | wc -l)"
hyperfine -N --warmup 20 --runs "$runs" --output "$work/sink" --style basic \
  --export-markdown "$work/live.md" \
  -n "zorvel -t -p" "$build/zorvel -t -p" \
  -n "minimal reader" "$build/minimal_proc_reader" \
  -n "ps -eLo" "ps -eLo pid,ppid,sid,stat,comm" \
  -n "pstree -p" "pstree -p" >/dev/null 2>&1
cat "$work/live.md"
