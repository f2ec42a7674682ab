// A stand-in for libFuzzer's driver where the fuzzer toolchain can't build the target: mutates
// the seed files at random (byte flips, inserts, deletions, splices of JSON tokens and of other
// seeds, runs of up to 600 nested arrays or objects, closed at the end or not) and calls the
// target with each result, for the given number of seconds. Not guided by coverage; a crash or
// a sanitizer report ends the run, and the input is written first.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

// The input under test, written out only when the process dies: writing a file before every
// run cost far more than the run itself.
const char* g_crash_path = nullptr;
const std::string* g_current = nullptr;

void write_current() {
  if (g_crash_path == nullptr || g_current == nullptr) return;
  const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = g_current->data();
  size_t left = g_current->size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void on_fatal_signal(int sig) {
  write_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s seconds corpus-dir crash-file\n", argv[0]);
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::atoi(argv[1]));
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(argv[2])) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    seeds.push_back(s.str());
  }
  if (seeds.empty()) seeds.push_back("\x00{}\n");
  static const char* tokens[] = {"{",
                                 "}",
                                 "[",
                                 "]",
                                 ",",
                                 ":",
                                 "\"",
                                 "\\",
                                 "\\u0000",
                                 "\\ud800",
                                 "\n",
                                 "\r\n",
                                 "null",
                                 "true",
                                 "-1",
                                 "1e999",
                                 "9223372036854775808",
                                 "100.0",
                                 "\"type\":",
                                 "\"url\":",
                                 "\"links\":",
                                 "\"size\":",
                                 "\"catch_download\"",
                                 "\"add_links\"",
                                 "\"account_cookies\"",
                                 "\"hello\"",
                                 "\"ping\"",
                                 "\"cookies\":",
                                 "\"referrer\":",
                                 "\xff",
                                 "\xc0\x80",
                                 "\xf4\x90\x80\x80",
                                 "\x00\x00\x10\x00"};
  g_crash_path = argv[3];
  __sanitizer_set_death_callback(write_current);  // sanitizer reports
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_fatal_signal);
  std::mt19937_64 rng(12345);
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  const auto end = std::chrono::steady_clock::now() + seconds;
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string in = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(8));
    for (int k = 0; k < edits; ++k) {
      const size_t at = pick(in.size() + 1);
      switch (pick(6)) {
        case 0:
          if (!in.empty()) in[pick(in.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:
          in.insert(at, tokens[pick(std::size(tokens))]);
          break;
        case 2:
          if (at < in.size()) in.erase(at, 1 + pick(8));
          break;
        case 3: {
          const std::string& o = seeds[pick(seeds.size())];
          size_t f = pick(o.size());
          in.insert(at, o.substr(f, pick(64)));
          break;
        }
        case 4:
          in.insert(at, std::string(1 + pick(4), static_cast<char>(rng())));
          break;
        default: {
          // Nesting around the JSON reader's bound of a few hundred levels.
          static const char* const opens[][2] = {{"[", "]"}, {"{\"a\":", "}"}, {"{\"m\":", "}"}};
          const auto& kind = opens[pick(std::size(opens))];
          const size_t levels = 1 + pick(600);
          std::string run, close;
          for (size_t i = 0; i < levels; ++i) {
            run += kind[0];
            close += kind[1];
          }
          in.insert(at, run);
          if (pick(2)) in += close;
          break;
        }
      }
    }
    if (in.size() > 8192) in.resize(8192);
    g_current = &in;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    ++runs;
    // Keep inputs that decode so later mutations start from deeper places.
    if (runs % 64 == 0 && seeds.size() < 4096) seeds.push_back(in);
  }
  g_current = nullptr;
  std::printf("runs: %llu in %lld s, no crash\n", static_cast<unsigned long long>(runs),
              static_cast<long long>(seconds.count()));
  return 0;
}
