#!/usr/bin/env bash
# Times the live run against the strongest readers, side by side: in every
# round each case runs once, in a fresh random order, its output into a
# file on a tmpfs; each figure at a scale is the median of its per-round
# ratios, with their minimum and maximum. The cases:
#   floor     benchmarks/minimal_proc_reader: the files zorvel reads, one
#             thread, on every CPU the script may use
#   own8      benchmarks/reference_reader 8: the same files, 8 threads
#             each with a descriptor table of its own, the listing of
#             /proc read whole first
#   own16     the same with 16 threads
#   overlap16 benchmarks/reference_reader --overlap 16: 16 threads with
#             tables of their own, reading each getdents64 batch of the
#             listing as it arrives
#   keep16    benchmarks/reference_reader --overlap --keep 16: overlap16
#             keeping what a lister must to print its listing (a record of
#             each process and the pids), the reference for page faults
#             and peak RSS, since the others keep nothing
#   zorvel    zorvel -t -p
#   ps        ps -eLo pid,ppid,sid,stat,comm, on all CPUs
#   pstree    pstree -p, on all CPUs
# The references and zorvel run on 1, 2, 4 and 8 CPUs (taskset, set before
# each starts) and on all of them; a CPU count the machine lacks is left
# out (on 2 CPUs: 1, 2 and all). On each CPU count zorvel is measured
# against the best reference there: the one of the least median time.
# Scales: the machine as it is, then pid namespaces of their own (removed
# with everything in them afterwards): 225, 500, 2,000, 5,000, 20,000 and
# 50,000 processes, 3,000 processes with one of 20,000 threads, 1,000
# processes with 100,000 threads (kernel.pid_max is raised for those that
# need it and restored).
# Needs root, and a build with the tests (zorvel_live_family).
#   benchmarks/live_run.sh BUILD_DIR [ROUNDS] [SCALE...]
# SCALE is one of machine 225 500 2000 5000 20000 50000 3000+20000
# 1000+100000 (all but 50000 by default). Rounds are capped at 11 from
# 20,000 processes and at 5, after one warm-up round, at 100,000 threads.
# Set by compare_builds.sh, or by hand:
#   ZORVEL_LIVE_BUILDS="LABEL:DIR ..."  the builds whose zorvel is timed,
#                                       interleaved (default: BUILD_DIR's,
#                                       as "zorvel"); the others come from
#                                       BUILD_DIR
#   ZORVEL_LIVE_OTHERS=0                leaves out ps and pstree
#   ZORVEL_LIVE_RESULTS=FILE            keeps every run's figures in FILE
# Printed for each build: the ratios on all CPUs, zorvel / the best
# reference on each CPU count, zorvel / each reference, and the costs of
# each case on each CPU count (elapsed, user and system time, CPUs busy,
# minor page faults, peak RSS, and the faults and peak RSS over keep16's);
# with two builds, the second's time over the first's.
set -euo pipefail
build=$(cd "${1:?usage: live_run.sh BUILD_DIR [ROUNDS] [SCALE...]}" && pwd)
rounds=${2:-21}
shift $(($# >= 2 ? 2 : 1))
scales=("$@")
[ ${#scales[@]} -gt 0 ] || scales=(machine 225 500 2000 5000 20000 3000+20000 1000+100000)
for program in minimal_proc_reader reference_reader time_run zorvel_live_family; do
  [ -x "$build/$program" ] || { echo "build $program first (a build with the tests)" >&2; exit 1; }
done
zorvel_builds=()
for entry in ${ZORVEL_LIVE_BUILDS:-zorvel:$build}; do
  label=${entry%%:*} dir=${entry#*:}
  [ -x "$dir/zorvel" ] || { echo "no zorvel in $dir" >&2; exit 1; }
  zorvel_builds+=("$label:$(cd "$dir" && pwd)")
done
others=${ZORVEL_LIVE_OTHERS:-1}
needed=(shuf)
[ "$others" = 0 ] || needed+=(ps pstree)
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install procps psmisc coreutils)" >&2; exit 1; }
done

# The CPUs this script may use, one a line, and the first N of them as a
# list for time_run -c.
allowed_cpus() {
  local range first last
  for range in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
    first=${range%-*} last=${range#*-}
    seq "$first" "$last"
  done
}
all_cpus=$(allowed_cpus | wc -l)
cpu_counts=()
for count in 1 2 4 8; do
  [ "$count" -ge "$all_cpus" ] || cpu_counts+=("$count")
done
cpu_counts+=(all)
cpu_list() {  # COUNT
  allowed_cpus | head -n "$1" | paste -sd,
}

sink_dir=$(mktemp -d /dev/shm/zorvel-live-XXXXXX)
old_pid_max=$(cat /proc/sys/kernel/pid_max)
old_map_count=$(cat /proc/sys/vm/max_map_count)
restore() {
  echo "$old_pid_max" > /proc/sys/kernel/pid_max
  echo "$old_map_count" > /proc/sys/vm/max_map_count
  rm -rf "$sink_dir"
}
trap restore EXIT
export LC_ALL=C.UTF-8

# Every round's times, one line a run: scale round case cpus seconds kib
# user system faults; and one line a scale: scale 0 processes - count.
results="${ZORVEL_LIVE_RESULTS:-$sink_dir/results}"
: > "$results"

# One case, timed: CASE CPUS, where CASE is floor, a reference (own8,
# own16, overlap16, keep16), ps, pstree or a build's label.
time_case() {
  local pin=()
  [ "$2" = all ] || pin=(-c "$(cpu_list "$2")")
  case $1 in
    floor) "$build/time_run" "$sink_dir/out" "$build/minimal_proc_reader" ;;
    own8 | own16) "$build/time_run" "${pin[@]}" "$sink_dir/out" "$build/reference_reader" "${1#own}" ;;
    overlap16) "$build/time_run" "${pin[@]}" "$sink_dir/out" "$build/reference_reader" --overlap 16 ;;
    keep16) "$build/time_run" "${pin[@]}" "$sink_dir/out" "$build/reference_reader" --overlap --keep 16 ;;
    ps) "$build/time_run" "$sink_dir/out" ps -eLo pid,ppid,sid,stat,comm ;;
    pstree) "$build/time_run" "$sink_dir/out" pstree -p ;;
    *)
      local entry
      for entry in "${zorvel_builds[@]}"; do
        if [ "${entry%%:*}" = "$1" ]; then
          "$build/time_run" "${pin[@]}" "$sink_dir/out" "${entry#*:}/zorvel" -t -p
        fi
      done ;;
  esac
}

run_rounds() {  # SCALE
  local cases=("floor all") count=$rounds warm_up=-2 cpus entry
  for cpus in "${cpu_counts[@]}"; do
    cases+=("own8 $cpus" "own16 $cpus" "overlap16 $cpus" "keep16 $cpus")
    for entry in "${zorvel_builds[@]}"; do
      cases+=("${entry%%:*} $cpus")
    done
  done
  [ "$others" = 0 ] || cases+=("ps all" "pstree all")
  case $1 in 20000 | 50000) count=$((rounds < 11 ? rounds : 11)) ;; esac
  # pstree takes about a minute a run here, and ps eight seconds.
  case $1 in 1000+100000) count=$((rounds < 5 ? rounds : 5)); warm_up=0 ;; esac
  local processes threads
  processes=$(ps -e --no-headers | wc -l)
  threads=$(ps -eL --no-headers | wc -l)
  echo "$1 0 processes - $processes" >> "$results"
  echo "# $1: $processes processes, $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  for round in $(seq "$warm_up" "$count"); do  # rounds up to 0 warm up
    local one
    while read -r one; do
      local line
      # shellcheck disable=SC2086 # a case is two words
      line=$(time_case $one)
      [ "$round" -gt 0 ] && echo "$1 $round $one $line" >> "$results"
    done < <(printf '%s\n' "${cases[@]}" | shuf)
  done
  echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
}

in_namespace() {  # SCALE PROCESSES THREADS
  export -f run_rounds time_case allowed_cpus cpu_list
  export build rounds sink_dir results others all_cpus
  export ZORVEL_CPU_COUNTS="${cpu_counts[*]}" ZORVEL_BUILD_LIST="${zorvel_builds[*]}"
  rm -f "$sink_dir/ready"
  unshare --pid --fork --mount-proc bash -c '
    set -euo pipefail
    read -r -a cpu_counts <<< "$ZORVEL_CPU_COUNTS"
    read -r -a zorvel_builds <<< "$ZORVEL_BUILD_LIST"
    sleepers=$(('"$2"' - 1 - ('"$3"' > 0 ? 1 : 0)))
    for i in $(seq "$sleepers"); do sleep 100000 & done
    if [ '"$3"' -gt 0 ]; then
      "$build/zorvel_live_family" threads '"$3"' > "$sink_dir/ready" &
      family=$!
      while [ ! -s "$sink_dir/ready" ]; do
        kill -0 "$family" 2>/dev/null || { echo "the threads could not all start" >&2; exit 1; }
        sleep 0.05
      done
    fi
    run_rounds '"$1"''
}

# Raises kernel.pid_max to at least VALUE, for as long as a scale needs it.
at_least_pid_max() {
  [ "$old_pid_max" -ge "$1" ] || echo "$1" > /proc/sys/kernel/pid_max
}

for scale in "${scales[@]}"; do
  case $scale in
    machine) run_rounds machine ;;
    1000+100000)
      at_least_pid_max 262144
      # Each thread's stack is two mappings.
      [ "$old_map_count" -ge 262144 ] || echo 262144 > /proc/sys/vm/max_map_count
      in_namespace "$scale" 1000 100000
      echo "$old_pid_max" > /proc/sys/kernel/pid_max
      echo "$old_map_count" > /proc/sys/vm/max_map_count ;;
    *+*) in_namespace "$scale" "${scale%+*}" "${scale#*+}" ;;
    *)
      [ "$scale" -lt 20000 ] || at_least_pid_max 262144
      in_namespace "$scale" "$scale" 0
      echo "$old_pid_max" > /proc/sys/kernel/pid_max ;;
  esac
done

labels=$(for entry in "${zorvel_builds[@]}"; do printf '%s ' "${entry%%:*}"; done)
awk -v labels="$labels" -v cpu_counts="${cpu_counts[*]}" -v all_cpus="$all_cpus" -v others="$others" '
  function sort_list(list, a,   n, i, j, x) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
    return n
  }
  function median(list,   n, a) {
    n = sort_list(list, a)
    if (n == 0) return 0
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function stats(list,   n, a) {
    n = sort_list(list, a)
    if (n == 0) return "-"
    return sprintf("%.2f [%.2f, %.2f]", median(list), a[1], a[n])
  }
  # The per-round ratios of ARRAY for case A on CPUS_A to case B on CPUS_B.
  function ratios_of(array, s, a, cpus_a, b, cpus_b,   i, list) {
    list = ""
    for (i = 1; i <= last[s]; i++)
      if ((s, i, a, cpus_a) in array && (s, i, b, cpus_b) in array && array[s, i, b, cpus_b] > 0)
        list = list " " array[s, i, a, cpus_a] / array[s, i, b, cpus_b]
    return list
  }
  function ratios(s, a, cpus_a, b, cpus_b) { return ratios_of(t, s, a, cpus_a, b, cpus_b) }
  function figures(array, s, c, cpus,   i, list) {
    list = ""
    for (i = 1; i <= last[s]; i++) if ((s, i, c, cpus) in array) list = list " " array[s, i, c, cpus]
    return list
  }
  # The reference of the least median time at scale S on CPUS.
  function best(s, cpus,   r, m, chosen, least) {
    chosen = ""
    for (r = 1; r <= nr; r++) {
      m = median(figures(t, s, reference[r], cpus))
      if (m > 0 && (chosen == "" || m < least)) { chosen = reference[r]; least = m }
    }
    return chosen
  }
  function cpus_name(c) { return c == "all" ? "all (" all_cpus ")" : c }
  function case_name(x) {
    if (x == "floor") return "single-thread reader"
    if (x in reference_name) return reference_name[x]
    return x " -t -p"
  }
  BEGIN {
    nr = split("own8 own16 overlap16 keep16", reference, " ")
    reference_name["own8"] = "8 threads, own tables"
    reference_name["own16"] = "16 threads, own tables"
    reference_name["overlap16"] = "16 threads, overlapped"
    reference_name["keep16"] = "16 threads, overlapped, keeping"
  }
  $3 == "processes" { procs[$1] = $5; next }
  { t[$1, $2, $3, $4] = $5; rss[$1, $2, $3, $4] = $6; user[$1, $2, $3, $4] = $7; sys[$1, $2, $3, $4] = $8
    faults[$1, $2, $3, $4] = $9
    if (!($1 in seen)) { seen[$1] = 1; order[++scales] = $1 }
    if ($2 > last[$1]) last[$1] = $2 }
  END {
    nl = split(labels, label, " "); nc = split(cpu_counts, cpus, " ")
    header = "| scale |"; rule = "|---|"
    for (c = 1; c <= nc; c++) { header = header " " cpus_name(cpus[c]) " |"; rule = rule "---:|" }
    for (l = 1; l <= nl; l++) {
      z = label[l]
      printf "\n%s on all CPUs: median per-round ratios [min, max]; peak RSS, KiB (zorvel, keep16, the floor, and the limit: the floor + 1 MiB + 200 bytes a process)\n\n", z
      row = "| scale | rounds | floor | best reference | " z " / floor | best reference / floor | " z " / best reference |"
      line = "|---|---:|---:|---|---:|---:|---:|"
      if (others) { row = row " ps -eLo / floor | pstree -p / floor |"; line = line "---:|---:|" }
      print row " RSS " z ", keep16, floor, limit |"; print line "---:|"
      for (k = 1; k <= scales; k++) {
        s = order[k]; b = best(s, "all")
        floor_rss = median(figures(rss, s, "floor", "all"))
        row = sprintf("| %s (%d processes) | %d | %.2f ms | %s | %s | %s | %s |", s, procs[s], last[s],
          median(figures(t, s, "floor", "all")) * 1000, case_name(b), stats(ratios(s, z, "all", "floor", "all")),
          stats(ratios(s, b, "all", "floor", "all")), stats(ratios(s, z, "all", b, "all")))
        if (others) row = row sprintf(" %s | %s |", stats(ratios(s, "ps", "all", "floor", "all")),
          stats(ratios(s, "pstree", "all", "floor", "all")))
        print row sprintf(" %d, %d, %d, %d |", median(figures(rss, s, z, "all")),
          median(figures(rss, s, "keep16", "all")), floor_rss,
          floor_rss + 1024 + procs[s] * 200 / 1024)
      }
      printf "\n%s / the best reference on the same CPUs (own8, own16: 8 or 16 threads with tables of their own; overlap16: 16 threads, overlapped; keep16: overlap16 keeping a record of each process)\n\n", z
      print header; print rule
      for (k = 1; k <= scales; k++) {
        s = order[k]; row = "| " s " |"
        for (c = 1; c <= nc; c++) {
          b = best(s, cpus[c])
          row = row " " stats(ratios(s, z, cpus[c], b, cpus[c])) " " b " |"
        }
        print row
      }
      printf "\n%s / each reference on the same CPUs\n\n", z
      print "| scale | reference |" substr(header, 10); print "|---|---|" substr(rule, 6)
      for (k = 1; k <= scales; k++) {
        s = order[k]
        for (r = 1; r <= nr; r++) {
          row = "| " s " | " case_name(reference[r]) " |"
          for (c = 1; c <= nc; c++) row = row " " stats(ratios(s, z, cpus[c], reference[r], cpus[c])) " |"
          print row
        }
      }
      printf "\n%s / floor on each CPU count\n\n", z
      print header; print rule
      for (k = 1; k <= scales; k++) {
        s = order[k]; row = "| " s " |"
        for (c = 1; c <= nc; c++) row = row " " stats(ratios(s, z, cpus[c], "floor", "all")) " |"
        print row
      }
    }
    print "\nThe costs on each CPU count: medians; CPUs busy is (user + system) / elapsed; minor page faults and peak RSS of the process; then the median per-round ratios of the faults to the best reference'"'"'s on those CPUs, and of the faults and the peak RSS to those of keep16, the reference that keeps a record of each process\n"
    print "| scale | CPUs | case | elapsed | user | system | CPUs busy | faults | peak RSS, KiB | faults / best reference'"'"'s | faults / keep16'"'"'s | peak RSS / keep16'"'"'s |"
    print "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (k = 1; k <= scales; k++) {
      s = order[k]
      for (c = 1; c <= nc; c++) {
        split((cpus[c] == "all" ? "floor " : "") "own8 own16 overlap16 keep16 " labels, shown, " ")
        b = best(s, cpus[c])
        for (x = 1; x in shown; x++) {
          n = shown[x]; e = median(figures(t, s, n, cpus[c])); u = median(figures(user, s, n, cpus[c]))
          y = median(figures(sys, s, n, cpus[c]))
          busy = e > 0 ? (u + y) / e : 0
          printf "| %s | %s | %s | %.1f ms | %.1f ms | %.1f ms | %.1f | %d | %d | %s | %s | %s |\n", s, cpus_name(cpus[c]),
            case_name(n) (n == b ? " (best)" : ""), e * 1000, u * 1000, y * 1000, busy,
            median(figures(faults, s, n, cpus[c])), median(figures(rss, s, n, cpus[c])),
            stats(ratios_of(faults, s, n, cpus[c], b, cpus[c])),
            stats(ratios_of(faults, s, n, cpus[c], "keep16", cpus[c])),
            stats(ratios_of(rss, s, n, cpus[c], "keep16", cpus[c]))
        }
      }
    }
    if (nl == 2) {
      printf "\n%s / %s, on the same CPUs (per-round ratios of elapsed time; then of system time on all CPUs)\n\n", label[2], label[1]
      print header " system time, all |"; print rule "---:|"
      for (k = 1; k <= scales; k++) {
        s = order[k]; row = "| " s " |"
        for (c = 1; c <= nc; c++) row = row " " stats(ratios(s, label[2], cpus[c], label[1], cpus[c])) " |"
        list = ""
        for (i = 1; i <= last[s]; i++)
          if ((s, i, label[1], "all") in sys && sys[s, i, label[1], "all"] > 0)
            list = list " " sys[s, i, label[2], "all"] / sys[s, i, label[1], "all"]
        print row " " stats(list) " |"
      }
    }
  }' "$results"
