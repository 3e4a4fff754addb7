// A live test run as the first process of a pid namespace of its own,
// with its own /proc: it sees only the processes it starts, whatever the
// host runs. Skipped, saying so, where unshare is refused (a container's
// seccomp profile may refuse it); ZORVEL_NO_SKIPS makes that a failure.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "program_runner.h"

namespace test_support {

// The search path of a test that runs only what the system ships.
inline const environment plain_path = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};

class pid_namespace_test : public ::testing::Test {
 protected:
  // `kind` names the test's folder; `env` is what the namespace's first
  // process is given.
  explicit pid_namespace_test(std::string kind, environment env = plain_path);

  void SetUp() override;

  // Runs the bash `script` as the namespace's first process, after
  // `variables` (a line of shell assignments or commands) and the
  // functions of settling.h.
  run_result in_pid_namespace(const std::string& variables, const std::string& script) const;

  std::string file(const std::string& name) const;
  const environment& env() const { return env_; }

  // The test's folder, removed with the test.
  std::filesystem::path dir;

 private:
  std::string kind_;
  environment env_;
  std::optional<temp_folder> folder_;
};

}  // namespace test_support
