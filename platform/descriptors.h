// The descriptors a program holds. It starts with every one that its
// caller left open without close-on-exec (a shell's `7</etc/shadow`, a
// descriptor a service forgot), and the sandbox's first step cannot take
// such a descriptor away: reading or writing one needs no open. So each
// program closes all but its own once it has opened them, before that
// step.
#pragma once

#include <initializer_list>

// Closes every descriptor of the process but those in `kept` (a negative
// one stands for none); standard input, output and error too, where they
// are not kept.
void keep_only_descriptors(std::initializer_list<int> kept);
