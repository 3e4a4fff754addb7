#!/usr/bin/env bash
# Compares the serial steps after a scan in two builds: each build's
# serial_stages (benchmarks/serial_stages.cpp) runs on one recording in
# turn, in a fresh random order each round, pinned to one CPU; each step's
# figure is the median over the rounds of each build's time (the median of
# its own short run), and new / old is the median of the per-round ratios,
# with their minimum and maximum.
#   benchmarks/serial_stages.sh OLD_BUILD NEW_BUILD RECORDING [ROUNDS]
# CPU is 0 unless ZORVEL_SERIAL_CPU names another.
set -euo pipefail
usage="usage: serial_stages.sh OLD_BUILD NEW_BUILD RECORDING [ROUNDS]"
old=${1:?$usage}/serial_stages
new=${2:?$usage}/serial_stages
recording=${3:?$usage}
rounds=${4:-21}
cpu=${ZORVEL_SERIAL_CPU:-0}
for program in "$old" "$new"; do
  [ -x "$program" ] || { echo "no $program" >&2; exit 1; }
done
command -v shuf > /dev/null || { echo "needs shuf (coreutils)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
for ((round = 0; round < rounds; round++)); do
  for label in $(printf 'old\nnew\n' | shuf); do
    program=$old
    [ "$label" = old ] || program=$new
    # Each step's median of five rounds inside the program, one per line.
    taskset -c "$cpu" "$program" "$recording" 5 | tail -n +2 |
      sed 's/ *\([0-9.]*\) \[.*$/\t\1/' >> "$work/$label-$round"
  done
done
python3 - "$work" "$rounds" << 'EOF'
import statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def read(label, r):
    return [line.rstrip('\n').split('\t') for line in open(f'{work}/{label}-{r}')]
steps = [step.strip() for step, _ in read('old', 0)]
print(f'{"step":<22} {"old (ms)":>9} {"new (ms)":>9}  new / old [min, max]')
for k, step in enumerate(steps):
    old = [float(read('old', r)[k][1]) for r in range(rounds)]
    new = [float(read('new', r)[k][1]) for r in range(rounds)]
    ratios = [n / o for n, o in zip(new, old)]
    print(f'{step:<22} {statistics.median(old):9.3f} {statistics.median(new):9.3f}  '
          f'{statistics.median(ratios):.3f} [{min(ratios):.3f}, {max(ratios):.3f}]')
EOF
