// Bash functions for the scripts that live tests run in pid namespaces of
// their own. Each starts processes and returns only once every thread of
// them sleeps where it stays, so that listings taken one after the other
// show the same states: until then a thread may still be running on a
// loaded machine, or waiting on a lock on its way to its sleep.
//
//   sleepers N      starts N `sleep 120` and waits until each sleeps
//   asleep PID...   waits until each of those processes is a sleep that sleeps
//   threads N NAME  starts the family helper with N threads, its output in
//                   $D/NAME and its pid in $D/NAME.pid
//   settled NAME... waits until each of those said "ready" and all its
//                   threads sleep
//
// They need $F (the family helper) and $D (the test's folder). A wait that
// takes two minutes ends the script with status 1 and says which.
#pragma once

#include <string>

namespace test_support {

inline const std::string settling_functions =
    "unsettled() { echo \"$1 did not settle: $2\" >&2; exit 1; }; "
    "asleep() { local pid stat by=$((SECONDS + 120)); for pid; do"
    " until read -r stat < /proc/$pid/stat && [[ $stat == *'(sleep) S '* ]]; do"
    " [ $SECONDS -lt $by ] || unsettled \"sleep $pid\" \"$stat\"; sleep 0.01; done; done; }; "
    "sleepers() { local -a pids=(); for i in $(seq $1); do sleep 120 & pids+=($!); done;"
    " asleep \"${pids[@]}\"; }; "
    "threads() { : > $D/$2; $F threads $1 > $D/$2 & echo $! > $D/$2.pid; }; "
    "settled() { local name pid by=$((SECONDS + 120)); for name; do pid=$(< $D/$name.pid);"
    " until [ \"$(< $D/$name)\" = ready ] &&"
    " ! sed 's/.*) //' /proc/$pid/task/*/stat | grep -qv '^S'; do"
    " [ $SECONDS -lt $by ] || unsettled \"$name\" \"$(< $D/$name)\"; sleep 0.01; done; done; }; ";

}  // namespace test_support
