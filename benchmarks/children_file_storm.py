#!/usr/bin/env python3
# Whether /proc/PID/task/TID/children lists every child under a fork
# storm: PARENTS processes each fork children without pause, every other
# one exiting at once and the rest living LIFE seconds, so that each
# parent holds about LIFE times its fork rate of children. Each round
# reads one parent's children file whole between two passes over every
# process's stat; a child that both passes show with that parent was its
# child throughout the read, and the file must list it.
#   unshare --pid --fork --mount-proc python3 benchmarks/children_file_storm.py ROUNDS PARENTS LIFE
# Prints the rounds, the children the files listed, and the rounds and
# children that a file left out.
import os
import signal
import sys
import time

rounds, parent_count, life = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])


def storm():
    born = 0
    while True:
        pid = os.fork()
        if pid == 0:
            if born % 2 == 0:
                time.sleep(life)
            os._exit(0)
        born += 1
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            pass


def children_by_stat(parent):
    children = set()
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name, 'rb') as f:
                line = f.read()
        except OSError:
            continue
        if int(line[line.rindex(b')') + 2:].split()[1]) == parent:
            children.add(int(name))
    return children


def children_by_file(parent):
    fd = os.open('/proc/%d/task/%d/children' % (parent, parent), os.O_RDONLY)
    data = b''
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        data += chunk
    os.close(fd)
    return set(int(word) for word in data.split())


parents = []
for _ in range(parent_count):
    pid = os.fork()
    if pid == 0:
        storm()
    parents.append(pid)
time.sleep(life + 0.5)
listed = missed = missing_rounds = 0
for round_number in range(rounds):
    parent = parents[round_number % parent_count]
    before = children_by_stat(parent)
    in_file = children_by_file(parent)
    lost = (before & children_by_stat(parent)) - in_file
    listed += len(in_file)
    missed += len(lost)
    missing_rounds += 1 if lost else 0
for pid in parents:
    os.kill(pid, signal.SIGKILL)
print('rounds %d, children listed %d (%.0f a file), rounds that left out a child %d, children left out %d'
      % (rounds, listed, listed / rounds, missing_rounds, missed))
