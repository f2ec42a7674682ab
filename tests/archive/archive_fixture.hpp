// Archives made at test time: tools run without a shell (7zz, gzip, bzip2, xz, zstd), and small
// builders that write ZIP and tar bytes exactly as a crafted (hostile) archive would hold them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.hpp"

namespace ovik::test {

// Runs `args` (no shell) in `cwd` with standard input from /dev/null, standard output into
// `out` when given; returns the exit code.
int run_tool(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
             const std::optional<std::filesystem::path>& out = std::nullopt);

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);
// Every regular file below `root` by its path relative to it, with its bytes.
std::map<std::string, std::string> tree(const std::filesystem::path& root);
// Relative paths of every entry below `root` (links included, not followed).
std::vector<std::string> entries(const std::filesystem::path& root);

uint32_t crc32(const std::string& data);

struct ZipEntry {
  std::string name;       // raw name bytes
  std::string data = {};  // clear bytes
  enum class Method { Stored, Deflate, Zstd } method = Method::Stored;
  uint32_t unix_mode = 0100644;  // 0120777 marks a symbolic link (data = its target)
  bool utf8_flag = false;
};
// A ZIP holding the entries (deflate and zstd data made with the gzip and zstd programs).
std::string build_zip(const std::vector<ZipEntry>& entries, const std::filesystem::path& scratch);

struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '1' hard link, '2' symbolic link, '3' device, '6' FIFO
  std::string data = {};
  std::string link = {};  // link target
};
std::string build_tar(const std::vector<TarEntry>& entries);

// A recording event sink.
class Events : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(std::string_view name, const nlohmann::json& payload) override;
  std::vector<Event> all();
  int count(std::string_view name);

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace ovik::test
