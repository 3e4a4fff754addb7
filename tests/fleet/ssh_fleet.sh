#!/usr/bin/env bash
# Recordings gathered from two machines through ssh, as docs/fleet.md
# gathers them: two hosts, each its own network and UTS namespace with its
# own host name and its own sshd, reached by the system's ssh client; both
# recorded in parallel (xargs -P), each named after its --about, each
# replayed, and one piped straight into the replay behind a login banner.
#   ssh_fleet.sh ZORVEL_SNAPSHOT ZORVEL_REPLAY
# Everything runs in pid, mount, network and UTS namespaces of the test's
# own, so that however the test ends (a signal, a failure, SIGKILL) the
# kernel ends every process it started and removes every link it made;
# its folder is a tmpfs in its own mount namespace. It never starts,
# stops or reads the configuration of a system sshd. Where it cannot run
# (not root, a tool missing, namespaces refused) it says why and skips
# (status 77), or fails where ZORVEL_NO_SKIPS is set, as CI sets it.
set -euo pipefail
usage="usage: ssh_fleet.sh ZORVEL_SNAPSHOT ZORVEL_REPLAY"
snapshot=${1:?$usage}
replay=${2:?$usage}
sshd=/usr/sbin/sshd # sshd refuses to start by a relative path

cannot_run() {
  local no_skips=${ZORVEL_NO_SKIPS:-}
  if [ -n "$no_skips" ] && [ "$no_skips" != 0 ]; then
    echo "cannot run here, and ZORVEL_NO_SKIPS makes that a failure: $1" >&2
    exit 1
  fi
  echo "skipped: $1" >&2
  exit 77
}

fail() {
  echo "ssh_fleet: $*" >&2
  exit 1
}

if [ "${ZORVEL_FLEET_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || cannot_run "needs root, to make namespaces and run sshd"
  [ -x "$sshd" ] || cannot_run "$sshd is not installed (apt-get install openssh-server)"
  for tool in ssh:openssh-client ssh-keygen:openssh-client ip:iproute2 unshare:util-linux nsenter:util-linux \
    xargs:findutils; do
    path=$(command -v "${tool%%:*}") || path=""
    [ -x "${path:-/nonexistent}" ] || cannot_run "${tool%%:*} is not installed (apt-get install ${tool#*:})"
  done
  probe=$(unshare --pid --fork --mount-proc --net --uts true 2>&1) ||
    cannot_run "unshare is refused here: $probe"
  ZORVEL_FLEET_INSIDE=1 exec unshare --pid --fork --kill-child --mount-proc --net --uts \
    bash "$0" "$snapshot" "$replay"
fi

# From here on: process 1 of a pid namespace, in a mount namespace of its
# own. /run becomes a tmpfs that holds the test's folder and the empty
# folder that sshd's privilege separation needs.
mount -t tmpfs -o mode=0755 zorvel-fleet /run
mkdir -m 0755 /run/sshd
work=/run/zorvel-fleet
mkdir -m 0700 "$work"
# Neither the ssh client nor the remote shell reads the host's own files
# for root: its home becomes an empty tmpfs, unless the programs live there.
home=$(getent passwd root | cut -d: -f6)
case "$snapshot:$replay:" in
  "$home"/*) ;;
  *) [ -d "$home" ] && mount -t tmpfs -o mode=0700 zorvel-fleet-home "$home" ;;
esac

hosts=(zorvel-fleet-a zorvel-fleet-b)
declare -A holder address

ssh-keygen -q -t ed25519 -N '' -C zorvel-fleet -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
printf 'Welcome to this fleet: this banner goes to standard error\n' > "$work/banner"
: > "$work/known_hosts"
: > "$work/ssh_config"

number=0
for host in "${hosts[@]}"; do
  number=$((number + 1))
  # A process that holds the host's network and UTS namespaces.
  unshare --net --uts sleep 600 &
  holder[$host]=$!
  address[$host]=10.0.$number.2
  link=fleet-$number
  # The namespace may not be there the moment the holder's pid is known.
  for _ in $(seq 100); do
    [ "$(readlink "/proc/${holder[$host]}/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.01
  done
  ip link add "$link" type veth peer name eth0 netns "${holder[$host]}"
  ip address add "10.0.$number.1/30" dev "$link"
  ip link set "$link" up
  nsenter -t "${holder[$host]}" --net --uts sh -c "
    hostname $host &&
    ip link set lo up &&
    ip address add ${address[$host]}/30 dev eth0 &&
    ip link set eth0 up"

  ssh-keygen -q -t ed25519 -N '' -C "$host" -f "$work/$host.key"
  printf '%s %s\n' "$host" "$(cut -d' ' -f1,2 "$work/$host.key.pub")" >> "$work/known_hosts"
  cat > "$work/$host.sshd_config" << EOF
ListenAddress ${address[$host]}:22
HostKey $work/$host.key
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
Banner $work/banner
PrintMotd no
PrintLastLog no
EOF
  cat >> "$work/ssh_config" << EOF
Host $host
  HostName ${address[$host]}
  User root
  IdentityFile $work/client_key
  IdentitiesOnly yes
  HostKeyAlias $host
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 5
EOF
  nsenter -t "${holder[$host]}" --net --uts \
    "$sshd" -D -e -f "$work/$host.sshd_config" 2> "$work/$host.sshd.log" &
done

for host in "${hosts[@]}"; do
  for _ in $(seq 500); do
    grep -q 'Server listening' "$work/$host.sshd.log" && break
    sleep 0.01
  done
  grep -q 'Server listening' "$work/$host.sshd.log" ||
    { cat "$work/$host.sshd.log" >&2; fail "the sshd of $host does not listen"; }
done

# The names of the parents of every zorvel-snapshot whose path is
# $snapshot, one a line, in a listing made with -p (each row followed by
# its path). A recorder's own scanner is a zorvel-snapshot too, and the
# hosts share the test's pid namespace, so a listing may hold several.
recorder_parent_names() {
  awk -v path="$snapshot" '
    $1 ~ /^[0-9]+$/ { name[$1] = $4; last = $4 == "zorvel-snapshot" ? $2 : ""; next }
    last != "" && $1 == path { parents[last] = 1 }
    END { for (parent in parents) print name[parent] }' "$1"
}

cd "$work"
# The gathering in parallel, as docs/fleet.md has it, with this test's own
# ssh configuration and the programs named by their paths.
export SSH="ssh -F $work/ssh_config"
printf '%s\n' "${hosts[@]}" > hosts
# shellcheck disable=SC2016 # the command is sh's, each host its $1
xargs -P 8 -I {} sh -c '$SSH -n "$1" "$2" - > "$1.snap"' sh {} "$snapshot" < hosts 2> gather.log ||
  { cat gather.log "$work"/*.sshd.log >&2; fail "gathering the recordings failed"; }

# The remote recorder is in each listing, with the path it was run by.
for host in "${hosts[@]}"; do
  [ -s "$host.snap" ] || fail "$host.snap is empty"
  status=0
  "$replay" "$host.snap" -p > "$host.listing" 2> "$host.replay.err" || status=$?
  [ "$status" = 0 ] || { cat "$host.replay.err" >&2; fail "zorvel-replay $host.snap: status $status"; }
  [ ! -s "$host.replay.err" ] || { cat "$host.replay.err" >&2; fail "zorvel-replay $host.snap wrote to standard error"; }
  recorder_parent_names "$host.listing" | grep -x sshd > /dev/null ||
    { cat "$host.listing" >&2; fail "the listing of $host.snap has no zorvel-snapshot at $snapshot started by an sshd"; }
done

# The pipe form, behind a login banner: the banner goes to ssh's standard
# error, and the replay reads a recording from the pipe.
status=0
$SSH zorvel-fleet-b "$snapshot" - 2> pipe.ssh.err | "$replay" - -p > pipe.listing 2> pipe.replay.err ||
  status=$?
[ "$status" = 0 ] || { cat pipe.ssh.err pipe.replay.err >&2; fail "ssh ... zorvel-snapshot - | zorvel-replay -: status $status"; }
grep -qF 'Welcome to this fleet' pipe.ssh.err || fail "the login banner did not reach ssh's standard error"
[ ! -s pipe.replay.err ] || { cat pipe.replay.err >&2; fail "the replay of the pipe wrote to standard error"; }
recorder_parent_names pipe.listing | grep -x sshd > /dev/null ||
  { cat pipe.listing >&2; fail "the replay of the pipe has no row of the remote zorvel-snapshot"; }


# Each recording names the host it was taken on; the file names made from
# --about's host and taken lines are the ones docs/fleet.md shows.
for host in "${hosts[@]}"; do
  status=0
  "$replay" --about "$host.snap" > "$host.about" 2> "$host.about.err" || status=$?
  [ "$status" = 0 ] || { cat "$host.about.err" >&2; fail "zorvel-replay --about $host.snap: status $status"; }
  grep -qxF "host: $host" "$host.about" ||
    { cat "$host.about" >&2; fail "zorvel-replay --about $host.snap does not say 'host: $host'"; }
done
mkdir named
for f in ./*.snap; do
  name=$("$replay" --about "$f" | sed -n 's/^host: //p')
  taken=$("$replay" --about "$f" | sed -n 's/^taken: \([0-9-]*\) \([0-9]*\):\([0-9]*\):\([0-9]*\).*/\1T\2\3\4Z/p')
  mv -n -- "$f" "named/$name-$taken.snap"
done
for host in "${hosts[@]}"; do
  compgen -G "named/$host-[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9][0-9][0-9][0-9][0-9]Z.snap" > /dev/null ||
    { ls named >&2; fail "no file in named/ is named after $host and its time"; }
done

echo "ssh_fleet: recordings of ${hosts[*]} gathered through ssh and replayed"
