/*
 * Probes once whether unshare works here, then runs bash scripts through run_program in a new pid
 * namespace. SetUp has to come first, since it makes the folder that file() reads from.
 */
#include "pid_namespace.h"

#include <utility>

#include "settling.h"
#include "skips.h"

namespace test_support {

namespace {

const char unshare[] = "/usr/bin/unshare";

}  // namespace

pid_namespace_test::pid_namespace_test(std::string kind, environment env)
    : kind_(std::move(kind)), env_(std::move(env)) {}

void pid_namespace_test::SetUp() {
  run_result probe =
      run_program(unshare, run_options{{"--pid", "--fork", "--mount-proc", "true"}, env_});
  if (probe.status != 0) {
    ZORVEL_SKIP_WITHOUT("unshare is refused here: " << probe.err);
  }
  dir = folder_.emplace(kind_).path();
}

run_result pid_namespace_test::in_pid_namespace(const std::string& variables,
                                                const std::string& script) const {
  // The semicolon ends `variables`, which must hold at least one command: bash rejects a script
  // that starts with a semicolon.
  std::string prelude = variables + "; " + settling_functions;
  return run_program(
      unshare,
      run_options{{"--pid", "--fork", "--mount-proc", "/bin/bash", "-c", prelude + script}, env_});
}

std::string pid_namespace_test::file(const std::string& name) const {
  return read_file((dir / name).string());
}

}  // namespace test_support
