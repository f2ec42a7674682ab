#include "archive/readers.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "archive/rar_headers.hpp"
#include "archive/sevenzip_program.hpp"
#include "archive/zip_names.hpp"
#include "archive/zip_volumes.hpp"
#include "core/unicode.hpp"
#include "net/accounts.hpp"
#include "net/file_names.hpp"

namespace ovik {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 256 * 1024;

// libarchive converts entry names through the thread's locale: with UTF-8 as the thread's
// character set, names stored as UTF-8 come through unchanged and others keep their bytes.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 != nullptr) previous_ = ::uselocale(utf8);
  }
  ~Utf8LocaleScope() {
    if (previous_ != nullptr) ::uselocale(previous_);
  }

 private:
  locale_t previous_ = nullptr;
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

enum class Format { Zip, Rar, Tar, Raw };

ArchivePtr new_reader(Format format, TarStream filter) {
  ArchivePtr a(archive_read_new());
  switch (format) {
    case Format::Zip:
      archive_read_support_format_zip(a.get());
      break;
    case Format::Rar:
      archive_read_support_format_rar(a.get());
      archive_read_support_format_rar5(a.get());
      break;
    case Format::Tar:
      archive_read_support_format_tar(a.get());
      break;
    case Format::Raw:
      archive_read_support_format_raw(a.get());
      break;
  }
  switch (filter) {
    case TarStream::Plain:
      break;
    case TarStream::Gzip:
      archive_read_support_filter_gzip(a.get());
      break;
    case TarStream::Bzip2:
      archive_read_support_filter_bzip2(a.get());
      break;
    case TarStream::Xz:
      archive_read_support_filter_xz(a.get());
      break;
  }
  return a;
}

bool mentions(const std::string& lower, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// What libarchive reported, as a class. Its format and miscellaneous errors mean a broken
// archive; a real errno is a file-system failure.
ExtractError archive_error_class(struct archive* a) {
  const char* text = archive_error_string(a);
  const std::string lower = ascii_lower(text ? text : "");
  const int err = archive_errno(a);
  if (mentions(lower, {"passphrase", "password", "decryption"})) return ExtractError::WrongPassword;
  if (mentions(lower, {"encrypt"})) return ExtractError::Unsupported;
  if (mentions(lower, {"unsupported", "not supported"})) return ExtractError::Unsupported;
  if (mentions(lower, {"checksum", "crc"})) return ExtractError::Damaged;
  if (err > 0 && err != EILSEQ && err != EINVAL) return io_error_class(err);
  return ExtractError::Damaged;
}

// Code page 437's upper half, for ZIP names that are not UTF-8.
constexpr std::array<char16_t, 128> kCp437 = {
    0xC7,   0xFC,   0xE9,   0xE2,   0xE4,   0xE0,   0xE5,   0xE7,   0xEA,   0xEB,   0xE8,   0xEF,
    0xEE,   0xEC,   0xC4,   0xC5,   0xC9,   0xE6,   0xC6,   0xF4,   0xF6,   0xF2,   0xFB,   0xF9,
    0xFF,   0xD6,   0xDC,   0xA2,   0xA3,   0xA5,   0x20A7, 0x192,  0xE1,   0xED,   0xF3,   0xFA,
    0xF1,   0xD1,   0xAA,   0xBA,   0xBF,   0x2310, 0xAC,   0xBD,   0xBC,   0xA1,   0xAB,   0xBB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x3B1,  0xDF,   0x393,  0x3C0,  0x3A3,  0x3C3,  0xB5,   0x3C4,  0x3A6,  0x398,  0x3A9,  0x3B4,
    0x221E, 0x3C6,  0x3B5,  0x2229, 0x2261, 0xB1,   0x2265, 0x2264, 0x2320, 0x2321, 0xF7,   0x2248,
    0xB0,   0x2219, 0xB7,   0x221A, 0x207F, 0xB2,   0x25A0, 0xA0};

std::string from_cp437(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else
      append_utf8(out, kCp437[c - 0x80]);
  }
  return out;
}

// The entry's name as text. ZIP names that are not valid UTF-8 are code page 437.
std::string entry_name(struct archive_entry* e, Format format) {
  const char* raw = archive_entry_pathname(e);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
  if (raw == nullptr) return {};
  if (is_valid_utf8(raw)) return raw;
  return format == Format::Zip ? from_cp437(raw) : utf8_lossy(raw);
}

// libarchive's source over a reader that reads and seeks like a file (the parts of a numbered
// split, the volumes of a spanned ZIP).
template <class Reader>
struct StreamSource {
  Reader* reader;
  std::unique_ptr<char[]> block{new char[kBlock]};

  static la_ssize_t read(struct archive*, void* data, const void** buffer) {
    auto* s = static_cast<StreamSource*>(data);
    const int64_t n = s->reader->read(s->block.get(), kBlock);
    *buffer = s->block.get();
    return n;
  }
  static la_int64_t seek(struct archive*, void* data, la_int64_t offset, int whence) {
    return static_cast<la_int64_t>(static_cast<StreamSource*>(data)->reader->seek(offset, whence));
  }
  static la_int64_t skip(struct archive*, void* data, la_int64_t request) {
    auto* s = static_cast<StreamSource*>(data);
    const uint64_t before = s->reader->seek(0, SEEK_CUR);
    const uint64_t after = s->reader->seek(request, SEEK_CUR);
    return static_cast<la_int64_t>(after - before);
  }
  int open(struct archive* a) {
    archive_read_set_read_callback(a, read);
    archive_read_set_seek_callback(a, seek);
    archive_read_set_skip_callback(a, skip);
    archive_read_set_callback_data(a, this);
    return archive_read_open1(a);
  }
};

// An xz file decoded by liblzma on every core, handed to libarchive as the plain stream.
// libarchive's own xz filter decodes on one thread; xz files made with threads (xz -T) are
// cut into blocks that decode side by side, several times faster.
struct XzSource {
  static constexpr int kNoErrno = -1;  // libarchive's "no system error": the text decides
  // What one xz stream may make the decoder hold: four times what the strongest presets need
  // (xz -9 and -9e, 7-Zip's ultra level: a 64 MiB dictionary, 65 MiB). A header that declares
  // more (up to 4 GiB) is refused rather than let the dictionary fill that much memory.
  static constexpr uint64_t kXzMemoryLimit = uint64_t{256} << 20;

  int fd = -1;
  lzma_stream strm = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> in{new uint8_t[kBlock]};
  std::unique_ptr<uint8_t[]> out{new uint8_t[kBlock]};
  bool input_done = false;
  bool stream_done = false;

  ~XzSource() { lzma_end(&strm); }

  bool start() {
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;  // several streams one after another, as xz reads them
    mt.threads = std::max(1u, std::thread::hardware_concurrency());
    // Threads only while their buffers fit a quarter of the machine and the limit below; a
    // block that doesn't fit decodes on one thread, and one over the limit even then fails.
    mt.memlimit_threading = std::max<uint64_t>(lzma_physmem() / 4, 64 << 20);
    mt.memlimit_stop = kXzMemoryLimit;
    return lzma_stream_decoder_mt(&strm, &mt) == LZMA_OK;
  }

  static la_ssize_t read(struct archive* a, void* data, const void** buffer) {
    auto* s = static_cast<XzSource*>(data);
    *buffer = s->out.get();
    if (s->stream_done) return 0;
    s->strm.next_out = s->out.get();
    s->strm.avail_out = kBlock;
    while (s->strm.avail_out == kBlock) {
      if (s->strm.avail_in == 0 && !s->input_done) {
        ssize_t n;
        do n = ::read(s->fd, s->in.get(), kBlock);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
          archive_set_error(a, errno, "can't read the archive");
          return -1;
        }
        s->input_done = n == 0;
        s->strm.next_in = s->in.get();
        s->strm.avail_in = static_cast<size_t>(n);
      }
      const lzma_ret r = lzma_code(&s->strm, s->input_done ? LZMA_FINISH : LZMA_RUN);
      if (r == LZMA_STREAM_END) {
        s->stream_done = true;
        break;
      }
      if (r == LZMA_OK) continue;
      if (r == LZMA_MEM_ERROR) {
        archive_set_error(a, ENOMEM, "out of memory decoding xz");
      } else if (r == LZMA_MEMLIMIT_ERROR) {
        archive_set_error(a, kNoErrno, "xz dictionary over the memory limit: unsupported");
      } else if (r == LZMA_OPTIONS_ERROR) {
        archive_set_error(a, kNoErrno, "unsupported xz options");
      } else {
        archive_set_error(a, kNoErrno, "xz data damaged or cut short");
      }
      return -1;
    }
    return static_cast<la_ssize_t>(kBlock - s->strm.avail_out);
  }
};

// An open archive with whatever its source needs to stay alive.
struct OpenArchive {
  ArchivePtr a;
  int fd = -1;
  std::unique_ptr<SplitPartReader> split;
  std::unique_ptr<StreamSource<SplitPartReader>> split_source;
  std::unique_ptr<StreamSource<SpannedZip>> spanned_source;
  std::unique_ptr<XzSource> xz;
  ~OpenArchive() {
    a.reset();
    xz.reset();
    if (fd >= 0) ::close(fd);
  }
};

// Opens the first part (or, for a numbered split, every part as one stream; for RAR volumes,
// every part in turn; for a spanned ZIP, the joined volumes `spanned`) under `format`.
Extracted<std::unique_ptr<OpenArchive>> open_archive(const ExtractContext& ctx, Format format,
                                                     TarStream filter,
                                                     const std::vector<fs::path>& parts,
                                                     bool numbered_split,
                                                     SpannedZip* spanned = nullptr) {
  auto out = std::make_unique<OpenArchive>();
  const bool own_xz = filter == TarStream::Xz && !numbered_split && parts.size() == 1;
  out->a = new_reader(format, own_xz ? TarStream::Plain : filter);
  struct archive* a = out->a.get();
  if (ctx.password() && !ctx.password()->empty())
    archive_read_add_passphrase(a, ctx.password()->c_str());
  int r = ARCHIVE_OK;
  if (spanned) {
    spanned->seek(0, SEEK_SET);
    out->spanned_source.reset(new StreamSource<SpannedZip>{spanned});
    r = out->spanned_source->open(a);
  } else if (numbered_split) {
    auto reader = SplitPartReader::open(parts);
    if (!reader) return std::unexpected(reader.error());
    out->split = std::make_unique<SplitPartReader>(std::move(*reader));
    out->split_source.reset(new StreamSource<SplitPartReader>{out->split.get()});
    r = out->split_source->open(a);
  } else if (format == Format::Rar && parts.size() > 1) {
    for (const auto& p : parts) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) return std::unexpected(io_error_class(errno));
    }
    std::vector<const char*> names;
    for (const auto& p : parts) names.push_back(p.c_str());
    names.push_back(nullptr);
    r = archive_read_open_filenames(a, names.data(), kBlock);
  } else if (own_xz) {
    out->xz = std::make_unique<XzSource>();
    out->xz->fd = ::open(parts.front().c_str(), O_RDONLY | O_CLOEXEC);
    if (out->xz->fd < 0) return std::unexpected(io_error_class(errno));
    out->fd = out->xz->fd;
    if (!out->xz->start()) return std::unexpected(ExtractError::Damaged);
    archive_read_set_read_callback(a, XzSource::read);
    archive_read_set_callback_data(a, out->xz.get());
    r = archive_read_open1(a);
  } else {
    out->fd = ::open(parts.front().c_str(), O_RDONLY | O_CLOEXEC);
    if (out->fd < 0) return std::unexpected(io_error_class(errno));
    r = archive_read_open_fd(a, out->fd, kBlock);
  }
  if (r != ARCHIVE_OK) return std::unexpected(archive_error_class(a));
  return out;
}

struct Listing {
  uint64_t total = 0;
  bool encrypted = false;
};

// One pass over the headers: the unpacked size of the regular files (a hard link adds nothing)
// and whether any entry is encrypted.
Extracted<Listing> list_entries(struct archive* a) {
  Listing out;
  struct archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return out;
    if (r < ARCHIVE_WARN) return std::unexpected(archive_error_class(a));
    if (archive_entry_is_encrypted(e)) out.encrypted = true;
    if (archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
        archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
      out.total += static_cast<uint64_t>(archive_entry_size(e));
  }
}

struct LoopRules {
  Format format;
  bool password_tried;
};

// Writes every entry of an opened archive. Regular files and folders are written; links,
// devices, FIFOs and sockets are left out.
Extracted<void> write_entries(ExtractContext& ctx, struct archive* a, const LoopRules& rules) {
  struct archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return std::unexpected(archive_error_class(a));
    const auto type = archive_entry_filetype(e);
    const bool link = type == AE_IFLNK || archive_entry_hardlink(e) != nullptr;
    const bool written = !link && (type == AE_IFREG || type == AE_IFDIR);
    // A ZIP link is passed over before its name is looked at; other formats refuse an unsafe
    // name even on an entry they leave out.
    if (rules.format == Format::Zip && link) continue;
    const std::string name = entry_name(e, rules.format);
    auto target = safe_entry_path(ctx.work_folder(), name);
    if (!target) return std::unexpected(target.error());
    if (!*target || !written) continue;
    const bool folder = type == AE_IFDIR || (rules.format == Format::Zip && name.ends_with('\\'));
    if (folder) {
      if (auto m = make_entry_folder(ctx, **target); !m) return m;
      continue;
    }
    const bool encrypted = archive_entry_is_encrypted(e) != 0;
    auto read = [&](std::span<char> buf) -> Extracted<size_t> {
      const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      ExtractError c = archive_error_class(a);
      // A wrong ZipCrypto password passes its one-byte check 1 time in 256 and an AES one its
      // two-byte check 1 time in 65536; the data then fails its CRC or authentication.
      if (encrypted && rules.password_tried && c == ExtractError::Damaged)
        c = ExtractError::WrongPassword;
      return std::unexpected(c);
    };
    if (auto w = copy_entry_to_file(ctx, read, **target); !w) return w;
  }
}

bool has_password(const ExtractContext& ctx) {
  return ctx.password().has_value() && !ctx.password()->empty();
}

// libarchive would cut a stored name at a NUL byte: such names are refused before it reads.
Extracted<void> check_zip_names(const std::vector<fs::path>& parts, bool numbered_split,
                                SpannedZip* spanned) {
  bool nul = false;
  if (spanned) {
    nul = zip_names_hold_nul(
        [&](uint64_t offset, void* buf, size_t n) {
          spanned->seek(static_cast<int64_t>(offset), SEEK_SET);
          return spanned->read(buf, n);
        },
        spanned->total());
  } else if (numbered_split) {
    auto reader = SplitPartReader::open(parts);
    if (!reader) return std::unexpected(reader.error());
    nul = zip_names_hold_nul(
        [&](uint64_t offset, void* buf, size_t n) {
          reader->seek(static_cast<int64_t>(offset), SEEK_SET);
          return reader->read(buf, n);
        },
        reader->total());
  } else {
    const int fd = ::open(parts.front().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return std::unexpected(io_error_class(err));
    }
    nul = zip_names_hold_nul(
        [fd](uint64_t offset, void* buf, size_t n) -> int64_t {
          return ::pread(fd, buf, n, static_cast<off_t>(offset));
        },
        static_cast<uint64_t>(st.st_size));
    ::close(fd);
  }
  if (nul) return std::unexpected(ExtractError::UnsafePath);
  return {};
}

}  // namespace

// --- SplitPartReader ---

Extracted<SplitPartReader> SplitPartReader::open(const std::vector<fs::path>& parts) {
  SplitPartReader out;
  for (const auto& p : parts) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return std::unexpected(io_error_class(err));
    }
    out.parts_.push_back({fd, out.total_, static_cast<uint64_t>(st.st_size)});
    out.total_ += static_cast<uint64_t>(st.st_size);
  }
  return out;
}

SplitPartReader::SplitPartReader(SplitPartReader&& o) noexcept
    : parts_(std::move(o.parts_)), position_(o.position_), total_(o.total_) {
  o.parts_.clear();
}

SplitPartReader::~SplitPartReader() {
  for (const auto& p : parts_) ::close(p.fd);
}

int64_t SplitPartReader::read(void* buf, size_t size) {
  for (const auto& p : parts_) {
    if (position_ < p.start || position_ >= p.start + p.size) continue;
    const uint64_t want = std::min<uint64_t>(size, p.start + p.size - position_);
    const ssize_t n = ::pread(p.fd, buf, want, static_cast<off_t>(position_ - p.start));
    if (n < 0) return -1;
    position_ += static_cast<uint64_t>(n);
    return n;
  }
  return 0;
}

uint64_t seek_position(uint64_t position, uint64_t total, int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(position);
  if (whence == SEEK_END) base = static_cast<int64_t>(total);
  const int64_t next = base + offset;
  return next < 0 ? 0 : static_cast<uint64_t>(next);
}

uint64_t SplitPartReader::seek(int64_t offset, int whence) {
  position_ = seek_position(position_, total_, offset, whence);
  return position_;
}

// --- the readers ---

Extracted<void> extract_zip(ExtractContext& ctx, const std::vector<fs::path>& parts,
                            bool numbered_split) {
  Utf8LocaleScope locale;
  auto volumes =
      numbered_split ? Extracted<std::optional<SpannedZip>>() : SpannedZip::open(parts.front());
  if (!volumes) return std::unexpected(volumes.error());
  SpannedZip* spanned = *volumes ? &**volumes : nullptr;
  if (spanned) ctx.set_other_volumes(spanned->earlier_volumes());
  if (auto names = check_zip_names(parts, numbered_split, spanned); !names) return names;
  {
    auto listing = open_archive(ctx, Format::Zip, TarStream::Plain, parts, numbered_split, spanned);
    if (!listing) return std::unexpected(listing.error());
    auto l = list_entries((*listing)->a.get());
    if (l) ctx.set_total(l->total);
  }
  auto opened = open_archive(ctx, Format::Zip, TarStream::Plain, parts, numbered_split, spanned);
  if (!opened) return std::unexpected(opened.error());
  return write_entries(ctx, (*opened)->a.get(), {Format::Zip, has_password(ctx)});
}

Extracted<void> extract_sevenz(ExtractContext& ctx, const std::vector<fs::path>& parts,
                               bool numbered_split, const std::string& sevenzip_program) {
  return run_sevenzip_program(ctx, sevenzip_program, parts.front(), numbered_split);
}

Extracted<void> extract_rar(ExtractContext& ctx, const std::vector<fs::path>& parts) {
  Utf8LocaleScope locale;
  const RarFacts first = read_rar_facts(parts.front());
  if (first.encrypted) return std::unexpected(ExtractError::Unsupported);
  // A set whose last volume says another one follows lacks that one.
  if ((parts.size() == 1 ? first : read_rar_facts(parts.back())).more_volumes)
    return std::unexpected(ExtractError::MissingPart);
  {
    auto opened = open_archive(ctx, Format::Rar, TarStream::Plain, parts, false);
    if (!opened) return std::unexpected(opened.error());
    auto l = list_entries((*opened)->a.get());
    if (!l) return std::unexpected(l.error());
    if (l->encrypted) return std::unexpected(ExtractError::Unsupported);
    if (l->total > ctx.size_limit()) return std::unexpected(ExtractError::TooLarge);
    ctx.set_total(l->total);
  }
  auto opened = open_archive(ctx, Format::Rar, TarStream::Plain, parts, false);
  if (!opened) return std::unexpected(opened.error());
  return write_entries(ctx, (*opened)->a.get(), {Format::Rar, false});
}

Extracted<void> extract_tar(ExtractContext& ctx, const std::vector<fs::path>& parts,
                            TarStream stream) {
  Utf8LocaleScope locale;
  auto opened = open_archive(ctx, Format::Tar, stream, parts, false);
  if (!opened) return std::unexpected(opened.error());
  return write_entries(ctx, (*opened)->a.get(), {Format::Tar, false});
}

Extracted<void> extract_stream(ExtractContext& ctx, const std::vector<fs::path>& parts,
                               const std::string& set_name, TarStream compression) {
  auto opened = open_archive(ctx, Format::Raw, compression, parts, false);
  if (!opened) return std::unexpected(opened.error());
  struct archive* a = (*opened)->a.get();
  struct archive_entry* e = nullptr;
  if (archive_read_next_header(a, &e) < ARCHIVE_WARN)
    return std::unexpected(archive_error_class(a));
  std::string name = sanitize_file_name(set_name);
  if (name.empty()) name = "extracted";
  auto read = [&](std::span<char> buf) -> Extracted<size_t> {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    return std::unexpected(archive_error_class(a));
  };
  return copy_entry_to_file(ctx, read, ctx.work_folder() / name);
}

}  // namespace ovik
