// Hostile archives of every format that can carry the trick: names that climb out, absolute
// names, drive letters and backslashes; links, devices and FIFOs; entries under a folder an
// earlier entry made a link; bombs against the size limit; passwords kept out of 7zz's
// arguments and out of the store.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "archive/job_fixture.hpp"
#include "archive/progress.hpp"
#include "archive/readers.hpp"
#include "store/vault.hpp"

namespace ovik::test {
namespace {

namespace fs = std::filesystem;

class Safety : public ArchiveJobTest {
 protected:
  fs::path outside = store.dir / "outside";
  void SetUp() override {
    ArchiveJobTest::SetUp();
    write_file(outside / "keep.txt", "keep");
  }
  // Nothing outside changed, and nothing but regular files and folders below dest.
  void expect_contained() {
    EXPECT_EQ(entries(outside), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(store.dir / "Downloads" / "evil.txt"));
    EXPECT_FALSE(fs::exists(store.dir / "evil.txt"));
    for (auto& e : fs::recursive_directory_iterator(dest)) {
      const auto st = fs::symlink_status(e.path());
      EXPECT_TRUE(fs::is_regular_file(st) || fs::is_directory(st)) << e.path();
      if (fs::is_regular_file(st)) {
        EXPECT_EQ(fs::hard_link_count(e.path()), 1u) << e.path();
      }
    }
  }
  std::string seven_zip(const std::string& name, const std::vector<std::string>& switches,
                        const std::vector<std::string>& files, const fs::path& cwd) {
    std::vector<std::string> args = {"7zz", "a", "-bd"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back((dest / name).string());
    args.insert(args.end(), files.begin(), files.end());
    EXPECT_EQ(run_tool(args, cwd), 0);
    return name;
  }
};

std::vector<std::string> climbing_names(const fs::path& outside) {
  return {"../evil.txt",           "sub/../../evil.txt",
          "sub\\..\\..\\evil.txt", (outside / "evil.txt").string(),
          "C:\\evil.txt",          "C:evil.txt"};
}

TEST_F(Safety, NamesThatLeaveTheFolderFailEveryFormatWithUnsafePath) {
  int n = 0;
  for (const auto& bad : climbing_names(outside)) {
    SCOPED_TRACE(bad);
    const std::string tag = std::to_string(n++);
    std::vector<std::string> sets;
    // ZIP and tar written byte by byte, the bad entry after a good one.
    write_file(dest / ("z" + tag + ".zip"),
               build_zip({{"good.txt", "fine"}, {bad, "evil"}}, scratch));
    sets.push_back("z" + tag + ".zip");
    write_file(dest / ("t" + tag + ".tar"),
               build_tar({{"good.txt", '0', "fine"}, {bad, '0', "evil"}}));
    sets.push_back("t" + tag + ".tar");
    // 7z renamed inside: plain (libarchive) and encrypted (7zz).
    const fs::path in = scratch / ("in" + tag);
    write_file(in / "good.txt", "fine");
    write_file(in / "evil.txt", "evil");
    for (const auto& [name, pw] : {std::pair{"s" + tag + ".7z", std::string()},
                                   std::pair{"e" + tag + ".7z", std::string("pw")}}) {
      std::vector<std::string> sw = {"-t7z"};
      if (!pw.empty()) sw.push_back("-p" + pw);
      seven_zip(name, sw, {"good.txt", "evil.txt"}, in);
      std::vector<std::string> rn = {"7zz", "rn"};
      if (!pw.empty()) rn.push_back("-p" + pw);
      rn.insert(rn.end(), {(dest / name).string(), "evil.txt", bad});
      ASSERT_EQ(run_tool(rn), 0);
      sets.push_back(name);
    }
    ASSERT_TRUE(insert_archive_password(db(), *seal_secret("pw")));
    for (const auto& s : sets) {
      const ArchiveSet done = extract({s});
      EXPECT_EQ(done.status, ArchiveSetStatus::Failed) << s;
      EXPECT_EQ(done.error, "unsafe_path") << s;
    }
    for (const auto& row : saved_rows()) ASSERT_TRUE(delete_archive_password(db(), row.id));
  }
  expect_contained();
}

TEST_F(Safety, LinksDevicesAndFifosAreNeverCreated) {
  set("extract_into_subfolder", "false");
  // ZIP: a link to the outside folder, then a file "under" it; a FIFO.
  write_file(dest / "z/links.zip",
             build_zip({{"ln", outside.string(), ZipEntry::Method::Stored, 0120777},
                        {"ln/x.txt", "under the link"},
                        {"fifo", "", ZipEntry::Method::Stored, 010644},
                        {"plain.txt", "plain"}},
                       scratch));
  // tar: the same, plus a hard link to an outside file and a device.
  write_file(dest / "t/links.tar", build_tar({{"ln", '2', "", outside.string()},
                                              {"ln/x.txt", '0', "under the link"},
                                              {"hard", '1', "", (outside / "keep.txt").string()},
                                              {"dev", '3'},
                                              {"fifo", '6'},
                                              {"plain.txt", '0', "plain"}}));
  // 7z with a stored link to the outside folder and a file renamed to lie under it: plain,
  // encrypted and with encrypted headers.
  const fs::path in = scratch / "in";
  write_file(in / "plain.txt", "plain");
  write_file(in / "x.txt", "under the link");
  fs::create_directory_symlink(outside, in / "ln");
  for (const auto& [folder, pw] : {std::pair{"s", std::vector<std::string>{}},
                                   std::pair{"e", std::vector<std::string>{"-ppw"}},
                                   std::pair{"h", std::vector<std::string>{"-ppw", "-mhe=on"}}}) {
    fs::create_directories(dest / folder);
    const std::string name = std::string(folder) + "/links.7z";
    std::vector<std::string> sw = {"-snl", "-snh"};
    sw.insert(sw.end(), pw.begin(), pw.end());
    seven_zip(name, sw, {"ln", "plain.txt", "x.txt"}, in);
    std::vector<std::string> rn = {"7zz", "rn"};
    rn.insert(rn.end(), pw.begin(), pw.end());
    rn.insert(rn.end(), {(dest / name).string(), "x.txt", "ln/x.txt"});
    ASSERT_EQ(run_tool(rn), 0);
  }
  ASSERT_TRUE(insert_archive_password(db(), *seal_secret("pw")));
  for (const std::string s :
       {"z/links.zip", "t/links.tar", "s/links.7z", "e/links.7z", "h/links.7z"}) {
    const ArchiveSet done = extract({s});
    EXPECT_EQ(done.status, ArchiveSetStatus::Done) << s << " " << done.error.value_or("");
    EXPECT_EQ(read_file(fs::path(dest / s).parent_path() / "plain.txt"), "plain") << s;
    // The link is left out, so the file under it lands in a folder of that name.
    EXPECT_EQ(read_file(fs::path(dest / s).parent_path() / "ln/x.txt"), "under the link") << s;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "t/hard")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "t/dev")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "t/fifo")));
  expect_contained();
}

TEST_F(Safety, RarLinkEntriesAreSkipped) {
  const fs::path rar = fs::path(OVIK_FIXTURES) / "rar";
  set("extract_into_subfolder", "false");
  for (const std::string f :
       {"rar.rar", "rar5_symlink.rar", "rar5_hardlink.rar", "rar_unicode.rar"}) {
    fs::create_directories(dest / f);
    fs::copy_file(rar / f, dest / f / f);
    const ArchiveSet done = extract({f + "/" + f});
    EXPECT_EQ(done.status, ArchiveSetStatus::Done) << f << " " << done.error.value_or("");
  }
  EXPECT_EQ(read_file(dest / "rar.rar/test.txt").size(), 20u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "rar.rar/testlink")));
  EXPECT_TRUE(fs::exists(dest / "rar5_symlink.rar/file.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "rar5_symlink.rar/symlink.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "rar5_symlink.rar/dirlink")));
  EXPECT_TRUE(fs::exists(dest / "rar5_hardlink.rar/file.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "rar5_hardlink.rar/hardlink.txt")));
  expect_contained();
}

TEST_F(Safety, EncryptedRarIsUnsupported) {
  const fs::path rar = fs::path(OVIK_FIXTURES) / "rar";
  ASSERT_TRUE(insert_archive_password(db(), *seal_secret("password")));
  for (const std::string f :
       {"rar_encryption_data.rar", "rar_encryption_header.rar", "rar4_encrypted.rar",
        "rar5_encrypted.rar", "rar5_encrypted_filenames.rar"}) {
    fs::create_directories(dest / f);
    fs::copy_file(rar / f, dest / f / f);
    const ArchiveSet done = extract({f + "/" + f});
    EXPECT_EQ(done.status, ArchiveSetStatus::Failed) << f;
    EXPECT_EQ(done.error, "unsupported") << f;
    EXPECT_EQ(entries(dest / f), std::vector<std::string>{f}) << f;
  }
}

// A bomb: `zeros` bytes of zeros, deflated (about 1000 to 1).
std::string zeros(size_t n) {
  return std::string(n, '\0');
}

TEST_F(Safety, TheSizeLimitStopsABombWithinOneChunkInEveryReader) {
  constexpr uint64_t kLimit = 1u << 20;
  constexpr uint64_t kChunk = 256u << 10;
  const std::string bomb = zeros(32u << 20);
  write_file(scratch / "zeros.bin", bomb);
  write_file(dest / "bomb.zip",
             build_zip({{"zeros.bin", bomb, ZipEntry::Method::Deflate}}, scratch));
  write_file(scratch / "t/zeros.bin", bomb);
  ASSERT_EQ(run_tool({"tar", "-czf", (dest / "bomb.tar.gz").string(), "zeros.bin"}, scratch / "t"),
            0);
  ASSERT_EQ(run_tool({"gzip", "-c", (scratch / "zeros.bin").string()}, {}, dest / "zeros.bin.gz"),
            0);
  ASSERT_EQ(run_tool({"7zz", "a", "-bd", (dest / "bomb.7z").string(), "zeros.bin"}, scratch / "t"),
            0);
  ASSERT_EQ(
      run_tool({"7zz", "a", "-bd", "-ppw", "-mhe=on", (dest / "ebomb.7z").string(), "zeros.bin"},
               scratch / "t"),
      0);

  struct Case {
    std::string file;
    std::function<Extracted<void>(ExtractContext&)> run;
    bool streams;  // writes until the limit; the others refuse before writing
  };
  const std::vector<Case> cases = {
      {"bomb.zip", [&](ExtractContext& c) { return extract_zip(c, {dest / "bomb.zip"}, false); },
       true},
      {"bomb.tar.gz",
       [&](ExtractContext& c) { return extract_tar(c, {dest / "bomb.tar.gz"}, TarStream::Gzip); },
       true},
      {"zeros.bin.gz",
       [&](ExtractContext& c) {
         return extract_stream(c, {dest / "zeros.bin.gz"}, "zeros.bin", TarStream::Gzip);
       },
       true},
      {"bomb.7z",
       [&](ExtractContext& c) { return extract_sevenz(c, {dest / "bomb.7z"}, false, "7zz"); },
       false},
      {"ebomb.7z",
       [&](ExtractContext& c) { return extract_sevenz(c, {dest / "ebomb.7z"}, false, "7zz"); },
       false},
      {"rar",
       [&](ExtractContext& c) {
         return extract_rar(
             c, {fs::path(OVIK_FIXTURES) / "rar" / "rar5_multiarchive_solid.part01.rar",
                 fs::path(OVIK_FIXTURES) / "rar" / "rar5_multiarchive_solid.part02.rar",
                 fs::path(OVIK_FIXTURES) / "rar" / "rar5_multiarchive_solid.part03.rar",
                 fs::path(OVIK_FIXTURES) / "rar" / "rar5_multiarchive_solid.part04.rar"});
       },
       false},
  };
  for (const auto& c : cases) {
    const fs::path work = scratch / ("work-" + c.file);
    fs::create_directories(work);
    auto ctx = ExtractContext::open(
        work, c.file == "ebomb.7z" ? std::optional<std::string>("pw") : std::nullopt,
        c.file == "rar" ? 1000 : kLimit, {}, clock);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(c.run(**ctx), std::unexpected(ExtractError::TooLarge)) << c.file;
    uint64_t on_disk = 0;
    for (auto& e : fs::recursive_directory_iterator(work))
      if (e.is_regular_file()) on_disk += e.file_size();
    if (c.streams) {
      EXPECT_LE(on_disk, kLimit) << c.file;
      EXPECT_LE((*ctx)->bytes_written(), kLimit + kChunk) << c.file;
    } else {
      EXPECT_EQ(on_disk, 0u) << c.file;
    }
  }

  // Through the job: the limit is 200 times the archive's size here, and the set ends too_large.
  options.min_size_limit = 0;
  const ArchiveSet s = extract({"bomb.zip"});
  EXPECT_EQ(s.status, ArchiveSetStatus::Failed);
  EXPECT_EQ(s.error, "too_large");
}

// Whether this process has no child left, running or unreaped.
bool no_children() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

uint64_t bytes_below(const fs::path& root) {
  uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

TEST_F(Safety, ASevenZipMadeFromAPipeHitsTheSizeLimitOnEveryPath) {
  // "7zz a -si" stores what it read from a pipe with the pipe's mode: its entry lists as a FIFO.
  constexpr uint64_t kLimit = 1u << 20;
  constexpr uint64_t kChunk = 256u << 10;
  struct Case {
    std::string name;
    std::string switches;
  };
  const std::vector<Case> cases = {
      {"plain.7z", ""}, {"enc.7z", "-pSECRET"}, {"henc.7z", "-pSECRET -mhe=on"}};
  for (const auto& c : cases) {
    ASSERT_EQ(run_tool({"sh", "-c",
                        "head -c 16777216 /dev/zero | 7zz a -bd -si " + c.switches + " \"$0\"",
                        (dest / c.name).string()}),
              0);
    ASSERT_LT(fs::file_size(dest / c.name), 64u << 10);
  }
  // The lying program lists every entry with 1 byte, so that only the count of what it writes
  // can stop it.
  const fs::path liar = scratch / "7zz-lying";
  write_file(liar,
             "#!/bin/sh\nif [ \"$1\" = l ]; then 7zz \"$@\" | sed 's/^Size = .*/Size = 1/'; "
             "else exec 7zz \"$@\"; fi\n");
  fs::permissions(liar, fs::perms::owner_all);

  for (const auto& c : cases) {
    for (const auto& program : {std::string("7zz"), liar.string()}) {
      SCOPED_TRACE(c.name + " through " + program);
      const fs::path work =
          scratch / ("work-" + std::to_string(std::hash<std::string>()(c.name + program)));
      fs::create_directories(work);
      auto ctx = ExtractContext::open(work, "SECRET", kLimit, {}, clock);
      ASSERT_TRUE(ctx);
      const auto r = extract_sevenz(**ctx, {dest / c.name}, false, program);
      if (program == "7zz")
        EXPECT_EQ(r, std::unexpected(ExtractError::TooLarge));
      else
        EXPECT_FALSE(r);  // more output than listed: damaged, or a wrong password
      EXPECT_LE(bytes_below(work), kLimit + kChunk);
      EXPECT_TRUE(no_children());  // the program was ended, not left writing
    }
  }

  // Through the job, whose limit is 200 times the archive's size here.
  options.min_size_limit = 0;
  ASSERT_TRUE(insert_archive_password(db(), *seal_secret("SECRET")));
  for (const auto& c : cases) {
    const ArchiveSet s = extract({c.name});
    EXPECT_EQ(s.status, ArchiveSetStatus::Failed) << c.name;
    EXPECT_EQ(s.error, "too_large") << c.name;
  }
  expect_contained();
}

TEST_F(Safety, AZipNameHoldingANulByteIsUnsafe) {
  // Cut at the NUL the name would be a harmless "evil.txt": the whole name is refused.
  const std::string nul_name("evil.txt\0.jpg", 13);
  write_file(dest / "both.zip", build_zip({{"good.txt", "fine"}, {nul_name, "evil"}}, scratch));
  // The same name only in the local header (the central directory says "evil.txtx.jpg").
  std::string local_only = build_zip({{"good.txt", "fine"}, {nul_name, "evil"}}, scratch);
  local_only[local_only.rfind(nul_name) + 8] = 'x';
  write_file(dest / "local.zip", local_only);
  // A numbered split, read as one stream.
  const std::string both = read_file(dest / "both.zip");
  write_file(dest / "split.zip.001", both.substr(0, both.size() / 2));
  write_file(dest / "split.zip.002", both.substr(both.size() / 2));
  for (const auto& parts : std::vector<std::vector<std::string>>{
           {"both.zip"}, {"local.zip"}, {"split.zip.001", "split.zip.002"}}) {
    const ArchiveSet s = extract(parts);
    EXPECT_EQ(s.status, ArchiveSetStatus::Failed) << parts.front();
    EXPECT_EQ(s.error, "unsafe_path") << parts.front();
  }
  expect_contained();
}

TEST_F(Safety, PasswordsStayOutOfArgumentsEnvironmentAndTheStore) {
  // A stand-in for 7zz that records its arguments and environment, then runs the real one.
  const fs::path log = scratch / "argv.log";
  const fs::path wrapper = scratch / "7zz-recording";
  write_file(wrapper, "#!/bin/sh\n{ printf '%s\\n' \"$@\"; env; } >> '" + log.string() +
                          "'\nexec 7zz \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  options.sevenzip_program = wrapper.string();

  const std::string secret = "s3cret-Pa55-phrase";
  const fs::path in = scratch / "in";
  write_file(in / "a.txt", "content");
  ASSERT_EQ(run_tool({"7zz", "a", "-bd", "-p" + secret, "-mhe=on", (dest / "locked.7z").string(),
                      "a.txt"},
                     in),
            0);
  const ArchiveSet s = record({"locked.7z"});
  retry_passwords(*engine).put(s.id, {secret, true});
  extract_archive_set(*engine, s, options);
  EXPECT_EQ(get_archive_set(db(), s.id)->status, ArchiveSetStatus::Done);
  const std::string recorded = read_file(log);
  EXPECT_NE(recorded.find("locked.7z"), std::string::npos);
  EXPECT_EQ(recorded.find(secret), std::string::npos);

  // Remembered, it is saved sealed: neither the store nor its journal holds the clear text.
  ASSERT_EQ(list_archive_passwords(db())->size(), 1u);
  std::string files;
  for (auto& e : fs::directory_iterator(store.db_path.parent_path()))
    if (e.path().filename().string().starts_with("downloads.db")) files += read_file(e.path());
  EXPECT_EQ(files.find(secret), std::string::npos);
}

}  // namespace
}  // namespace ovik::test
