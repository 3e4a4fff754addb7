#!/usr/bin/env bash
# The bash completions offer what each program takes, each candidate whole:
# never split at a blank, never expanded as a pattern (in a folder holding
# a file named -x, `-?` stays `-?`).
# They are tried as installed, one file under each program's name.
#   completions.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: completions.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
completions=$work/prefix/share/bash-completion/completions
mkdir "$work/folder"
touch "$work/folder/-x" "$work/folder/snap.rec" "$work/folder/a b.snap"
mkdir "$work/folder/sub"
failures=0

# The candidates for the command line WORDS..., the last being the one
# completed, one a line, as bash-completion would load them: from the file
# named after the program, through the function registered for it.
candidates() {
  (cd "$work/folder" && bash -c '
    source "$1/$2"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    registration=$(complete -p "$1")
    function=${registration##* -F }
    function=${function%% *}
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completions" "$@")
}

expect() {  # EXPECTED WORDS...: EXPECTED is the candidates, sorted, separated by |
  local expected=$1 got
  shift
  got=$(candidates "$@" | LC_ALL=C sort | paste -sd '|')
  if [ "$got" != "$expected" ]; then
    echo "completing [$*]: [$got], expected [$expected]" >&2
    failures=$((failures + 1))
  fi
}

expect '--help|--version|-?|-h|-n|-p|-t' zorvel -
expect '--help|--version|-?|-h|-n|-p|-t' zorvel -t -
expect '--help|--version|-x' zorvel-replay -
expect 'snap.rec|sub' zorvel-replay s
expect 'a b.snap' zorvel-replay a
expect '-?|-h|-n|-p|-t' zorvel-replay snap.rec -
expect '-?|-h|-n|-p|-t' zorvel-replay 'a b.snap' -t -
expect '--help|--version|-h' zorvel-snapshot -
expect '-x|a b.snap|snap.rec|sub' zorvel-snapshot ''
# With the variable set the file is not on the command line.
ZORVEL_REPLAY_BUFFER=snap.rec expect '-?|-h|-n|-p|-t' zorvel-replay -

[ "$failures" -eq 0 ] || exit 1
echo "completions offer whole candidates"
