// Runs the current test program again as a child process, for behaviour that holds per process
// (a key kept once per process, a bus connection made once) or that must cross processes.
// A test file registers a role with OVIK_CHILD_ROLE; the parent starts it with run_child.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik::test {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // what the child wrote on standard output
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts this program with OVIK_TEST_CHILD=`role` and the current environment changed by `env`,
// and waits for it.
ChildResult run_child(std::string_view role, const EnvChanges& env = {});

// This program started again as `role`, as run_child does, but not waited for: the test reads
// its standard output line by line and may kill it at any point (crash tests).
class ChildProcess {
 public:
  explicit ChildProcess(std::string_view role, const EnvChanges& env = {});
  ~ChildProcess();  // kills the child when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }
  // The next whole line of its output, or nullopt once its output has ended.
  std::optional<std::string> line();
  // SIGKILL, then waits; true when the kill is what ended it (not an exit of its own before).
  bool kill_and_wait();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// When this process was started as `role`, runs `body` and exits with its result before any test
// runs; otherwise does nothing. Returns false. Call it from a namespace-scope initialiser.
bool child_role(std::string_view role, const std::function<int()>& body);

}  // namespace ovik::test

#define OVIK_CHILD_ROLE(name, body) \
  [[maybe_unused]] static const bool ovik_child_role_##name = ::ovik::test::child_role(#name, body)
