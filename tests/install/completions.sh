#!/usr/bin/env bash
# The bash completions offer what each program takes where the word
# stands, each candidate whole: never split at a blank, never expanded as
# a pattern (in a folder holding a file named -x, `-?` stays `-?`).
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
# A recording starts with its magic; an OS/2 buffer with anything else.
printf 'ZRVL\377\377\r\n\001\000\000\000' > "$work/folder/rec.snap"
printf 'OS/2 status buffer' > "$work/folder/os2.snap"
# Of neither kind: empty (snap.rec), or longer than a status buffer; a
# file of exactly a status buffer's size is one.
head -c 32769 /dev/zero > "$work/folder/long.bin"
head -c 32768 /dev/zero > "$work/folder/full.snap"
# Compressed, at any length: of neither kind too.
printf '\037\213\010' > "$work/folder/now.gz"
printf '\3757zXZ\000\000' > "$work/folder/now.xz"
printf '\050\265\057\375' > "$work/folder/now.zst"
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

all='--help|--json|--version|-?|-J|-a|-h|-k|-n|-p|-s|-t|-u'
replay_all="--about|$all"  # the replay's own word, where its FILE is Linux's
files='a b.snap|full.snap|long.bin|now.gz|now.xz|now.zst|os2.snap|rec.snap|snap.rec|sub'
# zorvel: its options until --; a PID operand completes the running
# processes' pids, and -u's word a user's name, in a list after its comma.
expect "$all" zorvel -
expect "$all" zorvel -tp -
expect 'root' zorvel -u ro
expect 'root' zorvel -ku ro
expect 'daemon,root' zorvel -u daemon,ro
expect 'root' zorvel -t -u root -k -u ro
expect '' zorvel -- -
# The pids offered are /proc's, this shell's among them.
for words in "zorvel -n ''" "zorvel -- ''" "zorvel -u root ''"; do
  offered=$(eval "candidates $words")
  if ! grep -qx "$$" <<< "$offered" || grep -qvx '[0-9][0-9]*' <<< "$offered"; then
    echo "completing [$words]: not the running pids, $$ among them" >&2
    failures=$((failures + 1))
  fi
done
# zorvel-replay before FILE: options, - and files; a file named -x only
# after --, where it is not an option.
expect "-|--about|--diff|$all" zorvel-replay -
expect "-|$files" zorvel-replay ''
expect "-|$files" zorvel-replay -t ''
expect 'snap.rec|sub' zorvel-replay s
expect 'a b.snap' zorvel-replay a
expect "-|-x|$files" zorvel-replay -- ''
expect '-|-x' zorvel-replay -t -- -
# After FILE: the options, and the usage and the version only where they
# answer as Linux's: a recording, a FILE that cannot be opened, or one of
# neither kind; -u's word, before FILE or after it, a user's name.
expect 'root' zorvel-replay -u ro
expect "$replay_all" zorvel-replay -u root rec.snap -
expect 'root' zorvel-replay rec.snap -u ro
expect "$replay_all" zorvel-replay rec.snap -
expect "$replay_all" zorvel-replay -n rec.snap ''
expect "$replay_all" zorvel-replay missing.snap -
expect "$replay_all" zorvel-replay sub -
expect "$replay_all" zorvel-replay snap.rec -
expect "$replay_all" zorvel-replay long.bin -
expect "$replay_all" zorvel-replay now.gz -
expect "$replay_all" zorvel-replay now.xz -
expect "$replay_all" zorvel-replay now.zst -
expect '-n|-p|-t' zorvel-replay full.snap -
HOME=$work/folder expect "$replay_all" zorvel-replay '~/rec.snap' -
expect '-n|-p|-t' zorvel-replay os2.snap -
expect '-n|-p|-t' zorvel-replay -t os2.snap -- -
expect '-n|-p|-t' zorvel-replay - -
# --diff: two files, - among them, whatever they start with, then -n,
# -p and -t.
expect "-|-x|$files" zorvel-replay --diff ''
expect "-|-x|$files" zorvel-replay -n --diff rec.snap ''
expect '-n|-p|-t' zorvel-replay --diff rec.snap os2.snap -
expect '-n|-p|-t' zorvel-replay --diff - rec.snap ''
# A recording takes no word after --.
expect '' zorvel-replay rec.snap -- ''
expect '' zorvel-replay -- rec.snap -
# With the variable set the file is not on the command line.
ZORVEL_REPLAY_BUFFER=rec.snap expect "$replay_all" zorvel-replay -
ZORVEL_REPLAY_BUFFER=os2.snap expect '-n|-p|-t' zorvel-replay -
ZORVEL_REPLAY_BUFFER=long.bin expect "$replay_all" zorvel-replay -
ZORVEL_REPLAY_BUFFER=os2.snap expect '-n|-p|-t' zorvel-replay os2.snap ''
# zorvel-snapshot: one FILE or -, its options before it, nothing after.
expect '-|--help|--version|-h' zorvel-snapshot -
expect "-|$files" zorvel-snapshot ''
expect "-|$files" zorvel-snapshot -h ''
expect "-|-x|$files" zorvel-snapshot -- ''
expect '' zorvel-snapshot now.snap ''
expect '' zorvel-snapshot - -
expect '' zorvel-snapshot -- -x ''

[ "$failures" -eq 0 ] || exit 1
echo "completions offer whole candidates"
