/*
 * Runs real servers as child processes on a loopback port and ends them again. Each factory picks
 * a free port, prepares the configuration or certificate its server needs in the object's own
 * folder, and hands the command line to spawn, which returns once the port accepts a connection.
 * The port has to be set before spawn, because the readiness check connects to it. Output goes to
 * proxy.log in the same folder and is read back after the process has ended.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/wait_until.hpp"

extern char** environ;

namespace ovik::test {
namespace {

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname. The socket is closed again because the server must bind that port itself.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs a program to its end with its output thrown away; true when it exits with 0.
bool run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawnp wants non-const pointers to C strings and a null at the end. They point into
  // argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number. A program that cannot be run may instead show up as a
  // child that exits with 127, which the status check below turns into false.
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes a full TCP connection and drops it, so the server sees a successful probe as a client that
// leaves without sending anything.
bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ServerProcess::~ServerProcess() {
  stop();
}

std::string ServerProcess::address(const std::string& scheme) const {
  return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

void ServerProcess::spawn(const std::vector<std::string>& argv) {
  const std::string log = (dir_ / "proxy.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added: standard output already points at the log here,
  // so both streams share one file and one write position.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // pid_ is set before the wait for the port, so when that wait fails and throws, the factory's
  // unique_ptr destroys the object and its destructor ends the child.
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}", argv[0]));
  // Started when it accepts connections; the limit only bounds a server that never does.
  if (!wait_until([&] { return accepts(port_); }))
    throw std::runtime_error(fmt::format("{} did not start listening", argv[0]));
}

void ServerProcess::stop() {
  // Also makes a second call harmless, as when the destructor follows stop_and_read_log. The guard
  // matters: kill with -1 would signal every process the user may signal, and 0 the test's own
  // process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::stop_and_read_log() {
  stop();
  std::ifstream in(dir_ / "proxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<ServerProcess> ServerProcess::tinyproxy(std::optional<ServerLogin> login) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->port_ = free_port();
  const auto conf = p->dir_ / "tinyproxy.conf";
  {
    // The enclosing scope closes the stream, which puts the whole configuration on disk before
    // tinyproxy starts and reads it.
    std::ofstream out(conf);
    out << "Port " << p->port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
        << "Allow 127.0.0.1\nLogLevel Info\n";
    if (login) out << "BasicAuth " << login->user << " " << login->password << "\n";
  }
  // -d keeps tinyproxy in the foreground, so pid_ stays the id of the running server.
  p->spawn({"tinyproxy", "-d", "-c", conf.string()});
  return p;
}

std::unique_ptr<ServerProcess> ServerProcess::microsocks(std::optional<ServerLogin> login) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->port_ = free_port();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p->port_)};
  if (login) argv.insert(argv.end(), {"-u", login->user, "-P", login->password});
  p->spawn(argv);
  return p;
}

std::unique_ptr<ServerProcess> ServerProcess::untrusted_tls_server() {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->port_ = free_port();
  const std::string key = (p->dir_ / "key.pem").string(), cert = (p->dir_ / "cert.pem").string();
  if (!run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                    "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"})) {
    throw std::runtime_error("openssl could not make a certificate");
  }
  // Unbuffered, so the log is whole even though the server is ended by a signal.
  p->spawn({"stdbuf", "-o0", "openssl", "s_server", "-accept",
            fmt::format("127.0.0.1:{}", p->port_), "-cert", cert, "-key", key, "-www", "-alpn",
            "h2,http/1.1"});
  return p;
}

}  // namespace ovik::test
