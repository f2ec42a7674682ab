// Whole extraction jobs over archives made at test time and the RAR fixtures: every format and
// variant comes out byte for byte.
#include <gtest/gtest.h>

#include "archive/job_fixture.hpp"
#include "store/vault.hpp"

namespace ovik::test {
namespace {

namespace fs = std::filesystem;

// OVIK_FIXTURES comes from the build. The RAR samples are copied from this folder into each case's
// own one.
const fs::path kRar = fs::path(OVIK_FIXTURES) / "rar";

// Name -> size and CRC, so that a mismatch prints short.
std::map<std::string, std::string> digest(const std::map<std::string, std::string>& t) {
  std::map<std::string, std::string> out;
  // An empty file, for example, becomes "0:0". Comparing these short strings keeps 300000 bytes of
  // noise out of a failure message.
  for (const auto& [k, v] : t) out[k] = std::to_string(v.size()) + ":" + std::to_string(crc32(v));
  return out;
}

// What a maker hands to the loop at the end of the test: the files to extract and what should come
// out of them.
struct Built {
  std::string what;
  // The first name matters most, because record() runs detection on it alone to find the set's
  // kind and name.
  std::vector<std::string> parts;  // file names in the case's folder
  std::map<std::string, std::string> expected;
  // Saved in the store before the extraction and deleted after it. Without a value the archive has
  // to open with no password.
  std::optional<std::string> saved_password = {};
  std::map<std::string, size_t> sizes = {};  // checked in place of `expected` when given
};

// Builds its archives from `src`, which holds the sample tree. Subfolders are switched off, so
// results land straight in the folder of the archive and can be compared with the sample without a
// prefix.
class Extraction : public ArchiveJobTest {
 protected:
  fs::path src = scratch / "src";
  void SetUp() override {
    // Has to run first: it opens the store that set() writes to.
    ArchiveJobTest::SetUp();
    materialise(src, sample_tree());
    set("extract_into_subfolder", "false");
  }
  // Runs 7zz in the source folder with the given switches, writing `out` (absolute).
  void sevenzip(const std::vector<std::string>& switches, const fs::path& out) {
    std::vector<std::string> args = {"7zz", "a", "-bd"};
    args.insert(args.end(), switches.begin(), switches.end());
    // The two names are relative to `src`, where the tool runs, so the archive holds them without
    // a leading path. For the same reason `out` must be absolute.
    args.insert(args.end(), {out.string(), "top.txt", "folder"});
    // ASSERT leaves only this helper; the maker that called it runs on.
    ASSERT_EQ(run_tool(args, src), 0) << out;
  }
  void tar(const std::string& flags, const fs::path& out) {
    ASSERT_EQ(run_tool({"tar", flags, out.string(), "top.txt", "folder"}, src), 0);
  }
  std::vector<std::string> parts_named(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    // A directory is listed in no particular order. The volume numbers are padded to three digits,
    // so sorting as text gives volume order (.002 before .010) and puts the first volume in front.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Extraction, EveryFormatComesOutByteForByte) {
  const auto sample = sample_tree();
  // Each maker writes one archive into the folder it gets and returns what to expect. None runs
  // before the loop at the end calls it, when its folder exists.
  std::vector<std::function<Built(const fs::path&)>> makers = {
      [&](const fs::path& d) {
        sevenzip({"-tzip"}, d / "plain.zip");
        return Built{"zip", {"plain.zip"}, sample};
      },
      [&](const fs::path& d) {
        sevenzip({"-tzip", "-pzip-crypto", "-mem=ZipCrypto"}, d / "zc.zip");
        return Built{"zip ZipCrypto", {"zc.zip"}, sample, "zip-crypto"};
      },
      [&](const fs::path& d) {
        sevenzip({"-tzip", "-paes-pass", "-mem=AES256"}, d / "aes.zip");
        return Built{"zip AES", {"aes.zip"}, sample, "aes-pass"};
      },
      [&](const fs::path& d) {
        // Two runs on one file: the first stores top.txt in the clear, the second adds the folder
        // encrypted. Some entries then need the password and one doesn't.
        EXPECT_EQ(run_tool({"7zz", "a", "-tzip", (d / "part.zip").string(), "top.txt"}, src), 0);
        EXPECT_EQ(
            run_tool({"7zz", "a", "-tzip", "-ppart-pass", (d / "part.zip").string(), "folder"},
                     src),
            0);
        return Built{"zip partly encrypted", {"part.zip"}, sample, "part-pass"};
      },
      [&](const fs::path& d) {
        sevenzip({"-tzip", "-v100k"}, d / "split.zip");
        // The 300000 bytes of noise hardly compress, so volumes of 100 KiB (102400 bytes) give at
        // least three.
        return Built{"zip numbered split", parts_named(d, "split.zip."), sample};
      },
      [&](const fs::path& d) {
        // Only two entries go in, so the expected tree is spelled out instead of being the whole
        // sample.
        write_file(
            d / "zstd.zip",
            build_zip({{"top.txt", sample.at("top.txt"), ZipEntry::Method::Zstd},
                       {"folder/noise.bin", sample.at("folder/noise.bin"), ZipEntry::Method::Zstd}},
                      scratch));
        return Built{"zip zstd",
                     {"zstd.zip"},
                     {{"top.txt", sample.at("top.txt")},
                      {"folder/noise.bin", sample.at("folder/noise.bin")}}};
      },
      [&](const fs::path& d) {
        // In CP437 byte 82 is é and 94 is ö. The second name is valid UTF-8 but doesn't carry the
        // flag; it must be recognised as UTF-8 from its bytes, or été would come out garbled.
        write_file(d / "cp437.zip", build_zip({{"caf\x82 \x94.txt", "old names"},
                                               {"\xc3\xa9t\xc3\xa9.txt", "utf-8 without the flag"}},
                                              scratch));
        return Built{"zip CP437 names",
                     {"cp437.zip"},
                     {{"café ö.txt", "old names"}, {"été.txt", "utf-8 without the flag"}}};
      },
      [&](const fs::path& d) {
        sevenzip({"-t7z"}, d / "plain.7z");
        return Built{"7z", {"plain.7z"}, sample};
      },
      [&](const fs::path& d) {
        sevenzip({"-t7z", "-p7z-pass"}, d / "enc.7z");
        return Built{"7z encrypted", {"enc.7z"}, sample, "7z-pass"};
      },
      [&](const fs::path& d) {
        // -mhe=on encrypts the header too, so without the password not even the file names can be
        // listed.
        sevenzip({"-t7z", "-p7z-pass", "-mhe=on"}, d / "henc.7z");
        return Built{"7z header-encrypted", {"henc.7z"}, sample, "7z-pass"};
      },
      // Methods and filters that only 7-Zip itself decodes.
      [&](const fs::path& d) {
        sevenzip({"-t7z", "-m0=Deflate64"}, d / "d64.7z");
        return Built{"7z Deflate64", {"d64.7z"}, sample};
      },
      [&](const fs::path& d) {
        sevenzip({"-t7z", "-mf=ARM64"}, d / "arm64.7z");
        return Built{"7z ARM64 filter", {"arm64.7z"}, sample};
      },
      [&](const fs::path& d) {
        sevenzip({"-t7z", "-mf=RISCV", "-p7z-pass"}, d / "riscv.7z");
        return Built{"7z RISC-V filter, encrypted", {"riscv.7z"}, sample, "7z-pass"};
      },
      [&](const fs::path& d) {
        // An update archive: a deletion marker for top.txt beside the new folder/new.txt.
        const fs::path base = scratch / "anti-base.7z";
        EXPECT_EQ(run_tool({"7zz", "a", "-t7z", "-bd", base.string(), "top.txt", "folder"}, src),
                  0);
        // This tree lacks top.txt and has one file more than the base archive, which gives the
        // update below one deletion and one addition to record.
        const fs::path upd = scratch / "anti-src";
        fs::create_directories(upd);
        fs::copy(src / "folder", upd / "folder", fs::copy_options::recursive);
        write_file(upd / "folder/new.txt", "added later");
        // -u- leaves the base archive alone and -up writes the difference to anti.7z. q3 records a
        // deletion marker for what is only in the base (top.txt), r2 packs what is only on disk
        // (new.txt), and z0 leaves out unchanged files. Extracting it must yield new.txt and
        // nothing for the marker.
        EXPECT_EQ(run_tool({"7zz", "u", "-bd", base.string(), "-u-",
                            "-up0q3r2x0y0z0w0!" + (d / "anti.7z").string(), "."},
                           upd),
                  0);
        return Built{
            "7z holding a deletion marker", {"anti.7z"}, {{"folder/new.txt", "added later"}}};
      },
      [&](const fs::path& d) {
        // -mx=0 stores the data uncompressed, so the number of volumes follows from the size of
        // the input.
        sevenzip({"-t7z", "-v100k", "-mx=0"}, d / "split.7z");
        return Built{"7z numbered split", parts_named(d, "split.7z."), sample};
      },
      [&](const fs::path& d) {
        sevenzip({"-t7z", "-v100k", "-mx=0", "-psplit-pass"}, d / "esplit.7z");
        return Built{"7z encrypted numbered split", parts_named(d, "esplit.7z."), sample,
                     "split-pass"};
      },
      [&](const fs::path& d) {
        tar("-cf", d / "a.tar");
        return Built{"tar", {"a.tar"}, sample};
      },
      [&](const fs::path& d) {
        tar("-czf", d / "a.tar.gz");
        return Built{"tar.gz", {"a.tar.gz"}, sample};
      },
      [&](const fs::path& d) {
        tar("-cjf", d / "a.tar.bz2");
        return Built{"tar.bz2 (stored as bz2)", {"a.tar.bz2"}, sample};
      },
      [&](const fs::path& d) {
        tar("-cJf", d / "a.txz");
        return Built{"tar.xz", {"a.txz"}, sample};
      },
      [&](const fs::path& d) {
        write_file(scratch / "m1", "first member\n");
        write_file(scratch / "m2", "second member\n");
        EXPECT_EQ(run_tool({"gzip", "-c", (scratch / "m1").string()}, {}, scratch / "m1.gz"), 0);
        EXPECT_EQ(run_tool({"gzip", "-c", (scratch / "m2").string()}, {}, scratch / "m2.gz"), 0);
        // Gzip members may simply follow one another. A reader that stops after the first would
        // give "first member\n" alone.
        write_file(d / "notes.txt.gz", read_file(scratch / "m1.gz") + read_file(scratch / "m2.gz"));
        return Built{"multi-member gzip",
                     {"notes.txt.gz"},
                     {{"notes.txt", "first member\nsecond member\n"}}};
      },
      [&](const fs::path& d) {
        // With -c the tool writes to standard output, which run_tool sends to the given file. The
        // result is named after the archive without its suffix: noise.bin.bz2 gives noise.bin.
        EXPECT_EQ(
            run_tool({"bzip2", "-c", (src / "folder/noise.bin").string()}, {}, d / "noise.bin.bz2"),
            0);
        return Built{
            "bzip2 stream", {"noise.bin.bz2"}, {{"noise.bin", sample.at("folder/noise.bin")}}};
      },
      [&](const fs::path& d) {
        // An xz stream holds no file name, so the result's name can only come from the archive's
        // own.
        EXPECT_EQ(run_tool({"xz", "-c", (src / "top.txt").string()}, {}, d / "top.txt.xz"), 0);
        return Built{"xz stream", {"top.txt.xz"}, {{"top.txt", sample.at("top.txt")}}};
      },
  };
  // RAR fixtures. A single archive is compared with what bsdtar makes of it; bsdtar reads one
  // volume only, so volume sets are checked by name and size (the reader checks every CRC).
  struct RarCase {
    std::string what;
    std::vector<std::string> fixtures;
    std::vector<std::string> names;  // as the parts are named in the download folder
    // Given for the volume sets; when empty, the result is compared with what bsdtar extracts.
    std::map<std::string, size_t> sizes = {};
  };
  // The folder path stored inside the volume fixture. Extraction keeps it, so the keys of the
  // result start with it.
  const std::string bin = "home/antek/temp/build/unrar5/libarchive/bin/";
  const std::vector<RarCase> rars = {
      {"rar5 stored", {"rar5_stored.rar"}, {"s.rar"}},
      {"rar5 compressed", {"rar5_compressed.rar"}, {"c.rar"}},
      {"rar5 solid", {"rar5_solid.rar"}, {"solid.rar"}},
      {"rar4 made on Windows", {"rar_windows.rar"}, {"w.rar"}},
      {"rar5 volumes",
       {"rar5_multiarchive.part01.rar", "rar5_multiarchive.part02.rar",
        "rar5_multiarchive.part03.rar", "rar5_multiarchive.part04.rar",
        "rar5_multiarchive.part05.rar", "rar5_multiarchive.part06.rar",
        "rar5_multiarchive.part07.rar", "rar5_multiarchive.part08.rar"},
       {"m.part01.rar", "m.part02.rar", "m.part03.rar", "m.part04.rar", "m.part05.rar",
        "m.part06.rar", "m.part07.rar", "m.part08.rar"},
       {{bin + "bsdcat_test", 144608}, {bin + "bsdtar_test", 365672}}},
      {"rar5 solid volumes",
       {"rar5_multiarchive_solid.part01.rar", "rar5_multiarchive_solid.part02.rar",
        "rar5_multiarchive_solid.part03.rar", "rar5_multiarchive_solid.part04.rar"},
       {"ms.part1.rar", "ms.part2.rar", "ms.part3.rar", "ms.part4.rar"},
       {{"cebula.txt", 814},
        {"elf-Linux-ARMv7-ls", 90808},
        {"test.bin", 1200},
        {"test1.bin", 4096},
        {"test2.bin", 4096},
        {"test3.bin", 4096},
        {"test4.bin", 4096},
        {"test5.bin", 4096},
        {"test6.bin", 4096}}},
      {"rar4 volumes, old naming",
       {"rar_multivolume_files.part1.rar", "rar_multivolume_files.part2.rar",
        "rar_multivolume_files.part3.rar", "rar_multivolume_files.part4.rar",
        "rar_multivolume_files.part5.rar", "rar_multivolume_files.part6.rar"},
       {"f.rar", "f.r00", "f.r01", "f.r02", "f.r03", "f.r04"},
       {{"LibarchiveAddingTest.html", 20111}, {"LibarchiveAddingTest2.html", 20111}}},
  };
  for (const auto& r : rars) {
    // `r` is copied into the lambda, which runs only after this loop has ended.
    makers.push_back([&, r](const fs::path& d) {
      // The two lists run in parallel. In the old-naming case rar_multivolume_files.part2.rar is
      // copied as f.r00, so the set has to be put together under its new names.
      for (size_t i = 0; i < r.fixtures.size(); ++i)
        fs::copy_file(kRar / r.fixtures[i], d / r.names[i]);
      if (!r.sizes.empty()) return Built{r.what, r.names, {}, {}, r.sizes};
      // Kept in scratch, outside the destination, so that it isn't counted among the results. The
      // name of the first part keeps the cases apart.
      const fs::path ref = scratch / ("ref-" + r.names.front());
      fs::create_directories(ref);
      EXPECT_EQ(run_tool({"bsdtar", "-xf", (d / r.names.front()).string()}, ref), 0) << r.what;
      return Built{r.what, r.names, tree(ref)};
    });
  }

  for (size_t i = 0; i < makers.size(); ++i) {
    const std::string folder = "case" + std::to_string(i);
    fs::create_directories(dest / folder);
    Built b = makers[i](dest / folder);
    // parts_named gives an empty list when no volume was written, and record() reads the first
    // part, so the test has to stop here.
    ASSERT_FALSE(b.parts.empty()) << b.what;
    // Without this, a case that expects nothing would pass when nothing came out.
    ASSERT_FALSE(b.expected.empty() && b.sizes.empty()) << b.what;
    if (b.saved_password) {
      // The job finds the password among the saved ones in the store; nothing is typed in this
      // test.
      ASSERT_TRUE(insert_archive_password(db(), *seal_secret(*b.saved_password))) << b.what;
    }
    std::vector<std::string> names;
    // record() puts the destination in front, so the names are given relative to it.
    for (const auto& p : b.parts) names.push_back(folder + "/" + p);
    const ArchiveSet s = extract(names);
    EXPECT_EQ(s.status, ArchiveSetStatus::Done) << b.what << " " << s.error.value_or("");
    auto got = tree(dest / folder);
    // The archive lies in the same folder as its results, so its parts are taken out before
    // comparing.
    for (const auto& p : b.parts) got.erase(p);
    if (b.sizes.empty()) {
      EXPECT_EQ(digest(got), digest(b.expected)) << b.what;
    } else {
      // The keys are compared along with the sizes, so a missing, extra or misnamed file fails
      // too.
      std::map<std::string, size_t> sizes;
      for (const auto& [k, v] : got) sizes[k] = v.size();
      EXPECT_EQ(sizes, b.sizes) << b.what;
    }
    // The temporary work folder must be gone once the set is done.
    for (auto& e : fs::directory_iterator(dest / folder))
      EXPECT_FALSE(e.path().filename().string().starts_with(".ovq-extracting-")) << b.what;
    if (b.saved_password) {
      // Cleared so that later cases are tried without it.
      for (const auto& row : saved_rows()) ASSERT_TRUE(delete_archive_password(db(), row.id));
    }
  }
}

}  // namespace
}  // namespace ovik::test
