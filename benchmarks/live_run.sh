#!/usr/bin/env bash
# Times `zorvel -t -p` against the floor (a reader that opens exactly the
# files the live layer needs, in the same shape: one openat per process
# directory, full width) and against ps and pstree, all side by side in one
# hyperfine run per scale, output to a file; then the peak RSS of each.
# Scales: this machine as it is, then private pid namespaces (removed with
# everything in them afterwards) holding 500 and 5,000 processes, and
# 3,000 processes plus one process with 20,000 threads. Needs root. With
# a build configured with -DZORVEL_SANDBOX=OFF as well, its zorvel runs
# beside, to show what the sandbox costs.
#   benchmarks/live_run.sh BUILD_DIR [RUNS] [UNSANDBOXED_BUILD_DIR]
set -euo pipefail
build=$(cd "${1:?usage: live_run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-30}
open_build=${3:+$(cd "$3" && pwd)}
for tool in hyperfine /usr/bin/time pstree; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install hyperfine time psmisc)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs in the scale's namespace, or on the machine as it is.
measure() {
  local title=$1
  echo "### $title: $(ls /proc | grep -c '^[0-9]') processes, $(ps -eL --no-headers | wc -l) threads"
  local unsandboxed=()
  if [ -n "$open_build" ]; then
    unsandboxed=(-n "zorvel -t -p, no sandbox" "$open_build/zorvel -t -p")
  fi
  hyperfine -N --warmup 3 --runs "$runs" --output "$work/sink" --style basic \
    --export-markdown "$work/live.md" \
    -n "zorvel -t -p" "$build/zorvel -t -p" "${unsandboxed[@]}" \
    -n "minimal reader" "$build/minimal_proc_reader" \
    -n "ps -eLo" "ps -eLo pid,ppid,sid,stat,comm" \
    -n "pstree -p" "pstree -p" >/dev/null 2>&1
  cat "$work/live.md"
  echo
  echo "| Command | peak RSS [KiB] |"
  echo "|:---|---:|"
  for command in "$build/zorvel -t -p" "$build/minimal_proc_reader" \
                 "ps -eLo pid,ppid,sid,stat,comm" "pstree -p"; do
    rss=$(/usr/bin/time -f %M $command 2>&1 >/dev/null | tail -n 1)
    echo "| \`${command#"$build/"}\` | $rss |"
  done
  echo
}

at_scale() {  # TITLE PROCESSES THREADS
  export -f measure
  export build runs work open_build
  unshare --pid --fork --mount-proc bash -c '
    for i in $(seq '"$2"'); do sleep 3600 & done
    if [ '"$3"' -gt 0 ]; then
      "$build/zorvel_live_family" threads '"$3"' > "$work/ready" &
      while [ ! -s "$work/ready" ]; do sleep 0.05; done
    fi
    measure "'"$1"'"'
}

[ -x "$build/zorvel_live_family" ] || { echo "build the tests first (zorvel_live_family)" >&2; exit 1; }
measure "this machine"
at_scale "500 processes" 500 0
at_scale "5,000 processes" 5000 0
at_scale "3,000 processes and one of 20,000 threads" 3000 20000
