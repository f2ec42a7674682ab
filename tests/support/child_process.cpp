/*
 * Starts the running test binary again through /proc/self/exe, with its role in OVIK_TEST_CHILD
 * and its standard output on a pipe. run_child reads that output to its end and then reaps the
 * child, while ChildProcess leaves the pace of reading and the moment of killing to the test. In
 * the new process child_role compares the variable with its own role and, on a match, runs the
 * body and exits.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace ovik::test {

namespace {

// The current environment changed by `env`, with the role set, as "NAME=value" texts.
std::vector<std::string> child_environment(std::string_view role, const EnvChanges& env) {
  // Keyed by name, so a change replaces the inherited value instead of adding a second entry for
  // it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  vars["OVIK_TEST_CHILD"] = std::string(role);
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> flat;
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  return flat;
}

}  // namespace

ChildResult run_child(std::string_view role, const EnvChanges& env) {
  std::vector<std::string> flat = child_environment(role, env);
  std::vector<char*> envp;
  // These pointers lead into the strings of `flat`, which must stay alive and unchanged until
  // posix_spawn has returned.
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop: while it stays open, read never reports
  // the end of the output.
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    // Reading comes before waitpid, because a child that fills the pipe would block for ever if
    // the parent waited first.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.out.append(buf, n);
  }
  close(fds[0]);
  if (rc != 0) return result;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

ChildProcess::ChildProcess(std::string_view role, const EnvChanges& env) {
  std::vector<std::string> flat = child_environment(role, env);
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);
  int fds[2];
  // Both ends close by themselves on exec. The copy that dup2 puts on standard output does not
  // inherit the flag, so the child keeps just that one.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  // After a failed start pid_ stays -1, so nothing is killed or waited for later.
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  out_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_wait();
  if (out_ >= 0) close(out_);
}

// Bytes past the line stay in buffer_ for the next call: after reading "ab\ncd" it returns "ab"
// and keeps "cd". A last piece without a line end is not returned.
std::optional<std::string> ChildProcess::line() {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string l = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return l;
    }
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::kill_and_wait() {
  if (pid_ <= 0) return false;
  // Until waitpid reaps the child its pid cannot be reused, so the signal cannot reach another
  // process. Setting pid_ to -1 afterwards makes a second call, or the destructor, do nothing.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool child_role(std::string_view role, const std::function<int()>& body) {
  const char* asked = getenv("OVIK_TEST_CHILD");
  if (!asked || role != asked) return false;
  int code = body();
  // _exit does not flush stdio, and output to a pipe is normally buffered, so without this the
  // parent could miss it.
  fflush(stdout);
  // Skip the test runner and static destructors of the parent's program image.
  _exit(code);
}

}  // namespace ovik::test
