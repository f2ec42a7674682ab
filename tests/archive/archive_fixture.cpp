/*
 * Helpers for archive tests: they run command-line tools, write and read back folders, build zip
 * and tar archives in memory, and record events. build_zip gets its checksums from crc32 and its
 * packed bytes from compress, which runs gzip or zstd through run_tool and passes the data through
 * files in a scratch folder. build_tar needs no tool or disk. Events guards its list with a mutex,
 * so events may arrive from several threads.
 */
#include "archive/archive_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace ovik::test {

namespace fs = std::filesystem;

// Waits for the tool to end and returns its exit code, or -1 if it could not be started or was
// ended by a signal. The first argument names the program, looked up on PATH, so the list must not
// be empty.
int run_tool(const std::vector<std::string>& args, const fs::path& cwd,
             const std::optional<fs::path>& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_addopen(&actions, 1, out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so a relative output path is resolved before
  // the change of folder, against the caller's own.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // argv wants writable strings. The pointers lead into this copy, so it must stay unchanged until
  // the spawn call returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a link to a file has to be ruled out separately.
    if (e.is_regular_file() && !e.is_symlink())
      out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

// Unlike tree, this lists folders and links too. Sorting is needed because directory iteration has
// no fixed order.
std::vector<std::string> entries(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The CRC-32 that zip uses, with a table built on the first call. Empty data gives 0.
uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {

// Low byte first, as zip wants: 0x031E is written as 1E 03.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Compressed bytes of `data` for the method, made by the command-line tools.
std::string compress(const ZipEntry& e, const fs::path& scratch) {
  if (e.method == ZipEntry::Method::Stored) return e.data;
  // The file names are fixed, so each entry overwrites the last, and builds running at once need
  // separate scratch folders.
  fs::create_directories(scratch);
  const fs::path in = scratch / "zip-entry.bin";
  const fs::path out = scratch / "zip-entry.out";
  write_file(in, e.data);
  if (e.method == ZipEntry::Method::Deflate) {
    // With -n gzip stores no file name, which keeps the header at exactly 10 bytes; the 8-byte
    // trailer makes up the 18 taken off.
    EXPECT_EQ(run_tool({"gzip", "-n", "-c", in.string()}, {}, out), 0);
    const std::string gz = read_file(out);
    return gz.substr(10, gz.size() - 18);  // raw deflate between the gzip header and trailer
  }
  EXPECT_EQ(run_tool({"zstd", "-q", "-c", in.string()}, {}, out), 0);
  return read_file(out);
}

}  // namespace

std::string build_zip(const std::vector<ZipEntry>& list, const fs::path& scratch) {
  std::string body, central;
  for (const auto& e : list) {
    const std::string packed = compress(e, scratch);
    const uint16_t method = e.method == ZipEntry::Method::Stored    ? 0
                            : e.method == ZipEntry::Method::Deflate ? 8
                                                                    : 93;
    // Bit 11 marks the name as UTF-8.
    const uint16_t flags = e.utf8_flag ? 0x800 : 0;
    const uint32_t crc = crc32(e.data);
    // Taken before the header is appended, so it points at the start of this entry's local header;
    // the first entry gets 0.
    const uint32_t offset = static_cast<uint32_t>(body.size());
    body += "PK\x03\x04";
    put16(body, 20);
    put16(body, flags);
    put16(body, method);
    put32(body, 0);
    put32(body, crc);
    put32(body, static_cast<uint32_t>(packed.size()));
    put32(body, static_cast<uint32_t>(e.data.size()));
    put16(body, static_cast<uint16_t>(e.name.size()));
    put16(body, 0);
    body += e.name;
    body += packed;

    central += "PK\x01\x02";
    put16(central, 0x031E);  // made on Unix: the external attributes hold the mode
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put32(central, 0);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(packed.size()));
    put32(central, static_cast<uint32_t>(e.data.size()));
    put16(central, static_cast<uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode sits in the upper half: 0100644 becomes 0x81A40000.
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  std::string out = body + central;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  // The count goes in twice, for this disk and for the whole archive. It is cut to 16 bits, so
  // lists must stay short.
  put16(out, static_cast<uint16_t>(list.size()));
  put16(out, static_cast<uint16_t>(list.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, static_cast<uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

std::string build_tar(const std::vector<TarEntry>& list) {
  std::string out;
  for (const auto& e : list) {
    std::string h(512, '\0');
    h.replace(0, std::min<size_t>(e.name.size(), 100), e.name.substr(0, 100));
    // Writes width - 1 octal digits from the right, padded with zeros, and leaves the field's last
    // byte as it was: 0644 at width 8 gives "0000644".
    auto octal = [&](size_t at, size_t width, uint64_t v) {
      std::string s(width - 1, '0');
      for (size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
      h.replace(at, width - 1, s);
    };
    octal(100, 8, e.type == '5' ? 0755 : 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    // Only type '0' entries carry data below, so the others must declare size 0 or a reader would
    // take the next header for content.
    octal(124, 12, e.type == '0' ? e.data.size() : 0);
    octal(136, 12, 0);
    h[156] = e.type;
    h.replace(157, std::min<size_t>(e.link.size(), 100), e.link.substr(0, 100));
    // The explicit length keeps the zero byte that ends the magic.
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // The checksum is summed with its own field filled with spaces, so this must come after the
    // other fields and before the sum.
    h.replace(148, 8, "        ");
    uint32_t sum = 0;
    for (unsigned char c : h) sum += c;
    octal(148, 7, sum);
    h[155] = ' ';
    out += h;
    if (e.type == '0') {
      out += e.data;
      // Pads data to whole 512-byte blocks: 700 bytes get 324 more. The outer remainder turns 512
      // into 0 when the data already fits.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

void Events::emit(std::string_view name, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(name), payload});
}

// Returns a copy, so the caller can walk through it while further events arrive.
std::vector<Events::Event> Events::all() {
  std::lock_guard lock(mu_);
  return events_;
}

int Events::count(std::string_view name) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& e : events_) n += e.name == name ? 1 : 0;
  return n;
}

}  // namespace ovik::test
