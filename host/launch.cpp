// Starting the application from the host: a double fork so the application is adopted by init
// at once (no zombie, nothing to wait for), a new session so it outlives the browser's process
// group, /dev/null on its standard streams, and a close-on-exec pipe that tells the host
// whether the exec itself worked.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/relay.hpp"

extern char** environ;

namespace ovik::host {

std::optional<std::string> launch_app(const pipe::Env& env) {
  std::string program;
  if (auto app = env("DOWNLOADER_APP")) {
    program = *app;
  } else {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto beside = self.parent_path() / "ovik";
    if (ec || !std::filesystem::exists(beside, ec))
      return std::string("OVIK isn't installed next to its browser helper");
    program = beside.string();
  }

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return std::string(std::strerror(err));
  }
  if (child == 0) {
    close(report[0]);
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    // Descriptors the browser left open must not reach the application.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    signal(SIGPIPE, SIG_DFL);
    char* argv[] = {program.data(), nullptr};
    execve(program.c_str(), argv, environ);
    const int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_err = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_err, sizeof exec_err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_err)) return std::string(std::strerror(exec_err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::string("couldn't start ") + program;
  return std::nullopt;
}

}  // namespace ovik::host
