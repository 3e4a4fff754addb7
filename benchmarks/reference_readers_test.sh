#!/usr/bin/env bash
# Runs the reference reader in each of its forms in a pid namespace of its
# own and checks what it read against /proc there: 3,000 sleepers (so that
# the listing takes more than one getdents64 batch), a process of 5
# threads and one of 600 (a task list the threads share in pieces). The
# forms that keep a record of each process are checked as well by the sum
# of the parents' pids and the bytes of the names they kept.
#   reference_readers_test.sh READER FAMILY
# READER is benchmarks/reference_reader, FAMILY the tests' zorvel_live_family.
# Needs root.
set -euo pipefail
reader=${1:?usage: reference_readers_test.sh READER FAMILY}
family=${2:?usage: reference_readers_test.sh READER FAMILY}
[ "$(id -u)" -eq 0 ] || { echo "needs root (a pid namespace of its own)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export reader family work
unshare --pid --fork --mount-proc bash -c '
  set -euo pipefail
  shopt -s nullglob
  for i in $(seq 3000); do sleep 100000 & done
  for threads in 5 600; do
    "$family" threads "$threads" > "$work/ready-$threads" &
    until [ -s "$work/ready-$threads" ]; do sleep 0.05; done
    [ "$(cat "$work/ready-$threads")" = ready ] || { echo "the $threads threads did not settle" >&2; exit 1; }
  done
  failed=0
  # The parents and the names'"'"' bytes (the stat'"'"'s name, at most 15 bytes)
  # of the processes named, then of the reader itself, whose parent is
  # this shell.
  parents_and_names() {
    awk '"'"'{ first = index($0, "("); last = 0
             for (i = length($0); i > first; i--) if (substr($0, i, 1) == ")") { last = i; break }
             split(substr($0, last + 2), rest, " ")
             parents += rest[2]; names += last - first - 1 }
           END { printf "%d %d\n", parents, names }'"'"' "$@"
  }
  own_name=$(basename "$reader")
  own_name=${own_name:0:15}
  for form in "1" "8" "16" "--overlap 1" "--overlap 3" "--overlap 16" "--keep 1" "--keep 8" \
      "--overlap --keep 3" "--keep --overlap 16"; do
    # Counted by the shell alone, which starts no process while it counts;
    # the reader adds itself, with from 1 to all of its threads.
    processes=(/proc/[0-9]*)
    tasks=(/proc/[0-9]*/task/[0-9]*)
    # shellcheck disable=SC2086 # a form is one or two words
    "$reader" $form > "$work/out"
    read -r got_processes _ got_threads _ _ _ got_parents _ got_names _ < "$work/out"
    most=${form##* }
    want_processes=$((${#processes[@]} + 1))
    if [ "$got_processes" -ne "$want_processes" ] || [ "$got_threads" -le "${#tasks[@]}" ] ||
       [ "$got_threads" -gt $((${#tasks[@]} + most)) ]; then
      echo "reference_reader $form: read $(cat "$work/out"); /proc holds $want_processes processes and $((${#tasks[@]} + 1)) to $((${#tasks[@]} + most)) threads" >&2
      failed=1
    fi
    case $form in *--keep*)
      # Waited for, so that the next form finds no awk in /proc.
      kept=$(parents_and_names "${processes[@]/%//stat}")
      read -r parents names <<< "$kept"
      want_parents=$((parents + $$)) want_names=$((names + ${#own_name}))
      if [ "$got_parents" != "$want_parents" ] || [ "$got_names" != "$want_names" ]; then
        echo "reference_reader $form: kept $(cat "$work/out"); /proc holds parents summing to $want_parents and $want_names bytes of names" >&2
        failed=1
      fi ;;
    esac
  done
  exit "$failed"
'
echo "every form read every process and thread"
