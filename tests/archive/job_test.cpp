// The extraction job's rules around the readers: the password candidates and their bookkeeping,
// where results land, the part checks, the clean-up and the part deletion.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "archive/job_fixture.hpp"
#include "archive/progress.hpp"
#include "archive/readers.hpp"
#include "store/vault.hpp"

namespace ovik::test {
namespace {

namespace fs = std::filesystem;

// Whether the reader refuses `password` for the first entry at its check byte (rather than
// letting it through to fail the CRC later).
bool zip_check_byte_refuses(const fs::path& zip, const std::string& password) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_add_passphrase(a, password.c_str());
  bool refused = false;
  struct archive_entry* e = nullptr;
  if (archive_read_open_filename(a, zip.c_str(), 65536) == ARCHIVE_OK &&
      archive_read_next_header(a, &e) == ARCHIVE_OK) {
    char buf[256];
    // Reading is what makes libarchive check the password. Other errors, such as a CRC that
    // doesn't match, leave `refused` false: that is the kind of password the caller is looking
    // for.
    if (archive_read_data(a, buf, sizeof buf) < 0)
      refused =
          std::string(archive_error_string(a)).find("Incorrect passphrase") != std::string::npos;
  }
  // The error text belongs to `a`, so it had to be copied and searched before this.
  archive_read_free(a);
  return refused;
}

// Keeps the subfolder setting as the store has it, unless a test changes it, so locked.zip is
// expected to unpack into a folder "locked" beside it.
class Job : public ArchiveJobTest {
 protected:
  fs::path src = scratch / "src";
  void SetUp() override {
    ArchiveJobTest::SetUp();
    materialise(src, sample_tree());
  }
  void zip(const std::string& name, const std::vector<std::string>& files,
           const std::string& password = {}) {
    std::vector<std::string> args = {"7zz", "a", "-tzip", "-bd"};
    // An empty password adds no switch at all; a bare -p would make 7zz ask for one.
    if (!password.empty()) args.push_back("-p" + password);
    args.push_back((dest / name).string());
    args.insert(args.end(), files.begin(), files.end());
    ASSERT_EQ(run_tool(args, src), 0);
  }
  std::string save(const std::string& password) {
    // The store takes passwords sealed. The id that comes back is what row() needs to look up the
    // counters later.
    auto id = insert_archive_password(db(), *seal_secret(password));
    EXPECT_TRUE(id);
    return *id;
  }
  // Reads the list anew on each call, so it shows the counters as the job left them.
  ArchivePasswordRow row(const std::string& id) {
    for (auto& r : saved_rows())
      if (r.id == id) return r;
    return {};
  }
};

TEST_F(Job, SavedPasswordsAreTriedAfterNoneAndThePackagePasswordAndTheOneThatWorksIsCounted) {
  // Neither no password, nor "package", nor "first" opens this archive, so the job has to get as
  // far as the saved "third".
  zip("locked.zip", {"top.txt"}, "third");
  const std::string first = save("first");
  const std::string third = save("third");
  ASSERT_TRUE(set_package_password(db(), package_id, *seal_secret("package")));
  const ArchiveSet s = extract({"locked.zip"});
  EXPECT_EQ(s.status, ArchiveSetStatus::Done);
  EXPECT_EQ(read_file(dest / "locked" / "top.txt"), sample_tree().at("top.txt"));
  EXPECT_EQ(row(third).hits, 1);
  EXPECT_TRUE(row(third).last_used_at);
  // A password that was tried in vain isn't counted as used.
  EXPECT_EQ(row(first).hits, 0);
  // The set remembers which saved password opened it, and there is only one set in this test.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM archive_sets WHERE password_id IS NOT NULL"), 1);
}

TEST_F(Job, ThePackagePasswordOpensBeforeAnySavedOne) {
  zip("locked.zip", {"top.txt"}, "package");
  const std::string saved = save("package");
  ASSERT_TRUE(set_package_password(db(), package_id, *seal_secret("package")));
  EXPECT_EQ(extract({"locked.zip"}).status, ArchiveSetStatus::Done);
  // The same text is both the package's password and a saved one. If the saved row had been tried
  // first its count would be 1, so 0 shows that the package's password did the work.
  EXPECT_EQ(row(saved).hits, 0);
}

TEST_F(Job, AWrongPasswordEndsInNeedsPasswordAndTheTypedOneUnpacksIt) {
  zip("locked.zip", {"top.txt", "folder"}, "right");
  save("wrong");
  const ArchiveSet s = extract({"locked.zip"});
  EXPECT_EQ(s.status, ArchiveSetStatus::NeedsPassword);
  EXPECT_EQ(s.error, "wrong_password");
  // An attempt that fails must not leave a result folder, not even an empty one.
  EXPECT_FALSE(fs::exists(dest / "locked"));

  // A typed password is the only candidate: the saved one and none are not tried.
  retry_passwords(*engine).put(s.id, {"still-wrong", true});
  // A set waiting for a password isn't in the queue. It has to be requeued and claimed again
  // before the job runs, and the typed password must be filed under its id by then.
  ASSERT_TRUE(requeue_archive_set(db(), s.id));
  // The outer dereference takes the call's result, the inner one the optional set; there is a set
  // to claim because it was requeued just above.
  extract_archive_set(*engine, **claim_next_archive_set(db()), options);
  EXPECT_EQ(get_archive_set(db(), s.id)->status, ArchiveSetStatus::NeedsPassword);
  EXPECT_EQ(list_archive_passwords(db())->size(), 1u);  // a failing remembered one is forgotten

  retry_passwords(*engine).put(s.id, {"right", true});
  ASSERT_TRUE(requeue_archive_set(db(), s.id));
  extract_archive_set(*engine, **claim_next_archive_set(db()), options);
  const ArchiveSet done = *get_archive_set(db(), s.id);
  EXPECT_EQ(done.status, ArchiveSetStatus::Done);
  EXPECT_EQ(tree(dest / "locked"), sample_tree());
  // The rows are now the earlier "wrong" and the typed "right", which was to be remembered. With
  // its one hit "right" comes first in the trial order.
  auto rows = *list_archive_passwords(db());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*unseal_secret(rows.front().value_enc), "right");
  EXPECT_EQ(rows.front().hits, 1);
}

TEST_F(Job, ARememberedRetryPasswordJoinsAnEqualSavedOne) {
  zip("locked.zip", {"top.txt"}, "dup");
  const std::string saved = save("dup");
  // record() without the job, because the typed password can be filed only once the set has an id.
  const ArchiveSet s = record({"locked.zip"});
  retry_passwords(*engine).put(s.id, {"dup", true});
  extract_archive_set(*engine, s, options);
  EXPECT_EQ(get_archive_set(db(), s.id)->status, ArchiveSetStatus::Done);
  // Remembering a password that is already saved adds no second row; the hit goes to the existing
  // one.
  EXPECT_EQ(list_archive_passwords(db())->size(), 1u);
  EXPECT_EQ(row(saved).hits, 1);
}

TEST_F(Job, ATypedPasswordThatOpensOneSetIsTriedOnThePackagesOtherLockedSets) {
  zip("a.zip", {"top.txt"}, "shared");
  // The second set is a 7z with its header encrypted, so the shared password has to carry over to
  // another format and open a file whose names can't be listed without it.
  ASSERT_EQ(run_tool({"7zz", "a", "-t7z", "-bd", "-pshared", "-mhe=on", (dest / "b.7z").string(),
                      "top.txt"},
                     src),
            0);
  zip("c.zip", {"top.txt"}, "own");
  zip("d.zip", {"top.txt"}, "other");
  // No password is saved or typed yet, so all four sets must end locked. The rest of the test
  // starts from that.
  const ArchiveSet a = extract({"a.zip"});
  const ArchiveSet b = extract({"b.7z"});
  const ArchiveSet c = extract({"c.zip"});
  const ArchiveSet d = extract({"d.zip"});
  for (const auto& locked : {a, b, c, d}) ASSERT_EQ(locked.status, ArchiveSetStatus::NeedsPassword);
  // Another package's locked set, and one the person typed a password of its own for.
  auto elsewhere = create_package(db(), NewPackage{"other", dest.string(), PackageStage::Downloads,
                                                   LinkSource::Manual, std::nullopt, true});
  // Points at the same a.zip, which "shared" would open, so only its belonging to another package
  // keeps this set locked.
  auto foreign = insert_archive_set(db(), *elsewhere, ArchiveSetKind::Zip, "a",
                                    (dest / "a.zip").string(), {(dest / "a.zip").string()});
  // Set to locked directly, since a set left in the queue would be claimed by the loop below.
  ASSERT_TRUE(set_archive_status(db(), **foreign, ArchiveSetStatus::NeedsPassword, "wrong_password",
                                 0, {}, {}));
  // Filed, but the set isn't requeued here. If "shared" took the place of this password, c.zip
  // would stay locked, because only "own" opens it.
  retry_passwords(*engine).put(c.id, {"own", false});

  retry_passwords(*engine).put(a.id, {"shared", false});
  // Only the first set is put back by hand. The others must return to the queue through its
  // success, which is why the loop goes on until there is nothing left to claim.
  ASSERT_TRUE(requeue_archive_set(db(), a.id));
  // Counted after the requeue, so the comparison below covers only what the loop sends.
  const auto changed = events.count("archive:changed");
  while (auto next = *claim_next_archive_set(db())) extract_archive_set(*engine, *next, options);
  // One event for the whole loop, although it runs the job on several sets.
  EXPECT_EQ(events.count("archive:changed"), changed + 1);
  for (const auto& [set, status] : std::vector<std::pair<std::string, ArchiveSetStatus>>{
           {a.id, ArchiveSetStatus::Done},
           {b.id, ArchiveSetStatus::Done},
           {c.id, ArchiveSetStatus::Done},
           {d.id, ArchiveSetStatus::NeedsPassword},
           {**foreign, ArchiveSetStatus::NeedsPassword}})
    EXPECT_EQ(get_archive_set(db(), set)->status, status) << set;
  EXPECT_EQ(read_file(dest / "b" / "top.txt"), sample_tree().at("top.txt"));
  EXPECT_TRUE(saved_rows().empty());  // not to be remembered
  // "shared" was tried on this set and failed. It must not stay filed, or a later attempt would
  // have it as the only candidate again.
  EXPECT_FALSE(retry_passwords(*engine).contains(d.id));
}

TEST_F(Job, AZipCryptoEntryPassingTheCheckByteWithAWrongPasswordTriesTheNextOne) {
  zip("zc.zip", {"top.txt"}, "correct");
  // About 1 in 256 wrong passwords passes ZipCrypto's one-byte check; find one.
  std::optional<std::string> lucky;
  // The chance that 5000 wrong guesses are all refused is (255/256)^5000, about 3 in a thousand
  // million. The loop stops at the first guess that gets through.
  for (int i = 0; i < 5000 && !lucky; ++i) {
    const std::string guess = "guess" + std::to_string(i);
    if (!zip_check_byte_refuses(dest / "zc.zip", guess)) lucky = guess;
  }
  ASSERT_TRUE(lucky);
  // This one passes the check byte and fails only when the data's CRC is compared. The job must
  // take that as a wrong password and go on to the next candidate, not report damage.
  save(*lucky);
  save("correct");
  const ArchiveSet s = extract({"zc.zip"});
  EXPECT_EQ(s.status, ArchiveSetStatus::Done) << s.error.value_or("");
  EXPECT_EQ(read_file(dest / "zc" / "top.txt"), sample_tree().at("top.txt"));
}

TEST_F(Job, ResultsArePlacedWithoutOverwritingAnything) {
  // Several top-level entries: a folder named after the set, numbered when taken.
  zip("movie.zip", {"top.txt", "folder"});
  // Both names are taken before the job runs, so the numbering has to go on to (3).
  fs::create_directories(dest / "movie");
  fs::create_directories(dest / "movie (2)");
  ArchiveSet s = extract({"movie.zip"});
  EXPECT_EQ(s.extracted_to, (dest / "movie (3)").string());
  EXPECT_EQ(tree(dest / "movie (3)"), sample_tree());

  // One top-level folder lands directly in the destination, numbered when taken.
  zip("one.zip", {"folder"});
  s = extract({"one.zip"});
  // The archive's only top-level entry is a folder, so it keeps its own name and no folder "one"
  // is put around it.
  EXPECT_EQ(s.extracted_to, (dest / "folder").string());
  EXPECT_TRUE(fs::exists(dest / "folder" / "noise.bin"));
  // A copy under another name makes a new set with the same contents. Its folder now clashes with
  // the one just extracted.
  fs::copy_file(dest / "one.zip", dest / "again.zip");
  s = extract({"again.zip"});
  EXPECT_EQ(s.extracted_to, (dest / "folder (2)").string());

  // Subfolders off: entries land one by one, a.txt's clash becomes "top.txt (2)".
  set("extract_into_subfolder", "false");
  // The archive brings top.txt and folder. The first clashes with this file, the second with
  // "folder" and "folder (2)" from the steps above, so it becomes "folder (3)".
  test::write_file(dest / "top.txt", "already here");
  fs::copy_file(dest / "movie.zip", dest / "movie-again.zip");
  s = extract({"movie-again.zip"});
  EXPECT_EQ(read_file(dest / "top.txt"), "already here");
  EXPECT_EQ(read_file(dest / "top.txt (2)"), sample_tree().at("top.txt"));
  // With several entries placed one by one, either of them may be the one recorded, so both names
  // are accepted.
  EXPECT_TRUE(s.extracted_to == (dest / "top.txt (2)").string() ||
              s.extracted_to == (dest / "folder (3)").string());
}

TEST_F(Job, ADestinationNamedLikeTheSetReceivesTheEntries) {
  // The name equals that of the set apart from letter case, so a further folder "movie" inside it
  // would only repeat it. The package still has the earlier destination recorded; the results are
  // expected beside the archive all the same.
  dest = store.dir / "Downloads" / "Movie";
  fs::create_directories(dest);
  zip("movie.zip", {"top.txt", "folder"});
  const ArchiveSet s = extract({"movie.zip"});
  EXPECT_EQ(s.extracted_to, dest.string());
  EXPECT_TRUE(fs::exists(dest / "top.txt"));
  EXPECT_TRUE(fs::exists(dest / "folder" / "noise.bin"));
}

TEST_F(Job, BrokenOrMissingPartsFailWithMissingPart) {
  // Stored without compression, the 300000 bytes of noise need six volumes of 50 KiB (51200
  // bytes), so there is a middle one to leave out.
  ASSERT_EQ(
      run_tool({"7zz", "a", "-t7z", "-v50k", "-mx=0", (dest / "s.7z").string(), "folder"}, src), 0);
  ASSERT_TRUE(fs::exists(dest / "s.7z.003"));
  // s.7z.002 is still on disk but not listed in the set. The gap in the listed numbers is what
  // must make the job fail.
  const ArchiveSet gap = record({"s.7z.001", "s.7z.003"});
  extract_archive_set(*engine, gap, options);
  EXPECT_EQ(get_archive_set(db(), gap.id)->error, "missing_part");
  EXPECT_FALSE(fs::exists(dest / "s"));

  zip("gone.zip", {"top.txt"});
  // Recorded and claimed while the file exists and deleted afterwards, so it is the job itself
  // that meets the missing file.
  const ArchiveSet gone = record({"gone.zip"});
  fs::remove(dest / "gone.zip");
  extract_archive_set(*engine, gone, options);
  EXPECT_EQ(get_archive_set(db(), gone.id)->status, ArchiveSetStatus::Failed);
  EXPECT_EQ(get_archive_set(db(), gone.id)->error, "missing_part");
}

// A ZIP that `zip -s` spreads over volumes (s.z01, s.z02, ..., s.zip) is the set of the .zip
// alone, read with the volumes beside it; a volume that isn't there is a missing part, not damage.
TEST_F(Job, ASpannedZipIsReadWithTheVolumesBesideIt) {
  // Needed by the encrypted case only; the archives in the clear open without a password.
  save("spanned-pass");
  const struct {
    const char* what;
    std::vector<std::string> flags;
    int missing;  // the volume taken away (s.z0N), 0 for none
    // Null when the set must come out whole, otherwise the error code to expect.
    const char* error;
  } cases[] = {
      {"whole", {}, 0, nullptr},
      {"with ZIP64 records", {"-fz"}, 0, nullptr},
      {"encrypted", {"-P", "spanned-pass"}, 0, nullptr},
      {"a middle volume missing", {}, 2, "missing_part"},
      {"the first volume missing", {}, 1, "missing_part"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const fs::path folder = dest / ("case" + std::to_string(i));
    fs::create_directories(folder);
    // At 64 KiB (65536 bytes) a volume the noise alone needs five: s.z01 to s.z04 and s.zip. This
    // leaves a first and a middle volume to take away.
    std::vector<std::string> args = {"zip", "-q", "-r", "-s", "64k"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {(folder / "s.zip").string(), "top.txt", "folder"});
    ASSERT_EQ(run_tool(args, src), 0) << c.what;
    ASSERT_TRUE(fs::exists(folder / "s.z03")) << c.what;  // the noise crosses volumes
    if (c.missing == 0) {
      // Another program checks the set first, so a failure further down points at the reader and
      // not at how the archive was made.
      std::vector<std::string> test = {"7zz", "t", "-bd", (folder / "s.zip").string()};
      if (c.what == std::string("encrypted")) test.push_back("-pspanned-pass");
      ASSERT_EQ(run_tool(test), 0) << c.what << ": the set is whole";
    } else {
      // Two digits, as zip numbers its volumes: 2 gives s.z02.
      fs::remove(folder / fmt::format("s.z{:02}", c.missing));
    }
    // Only the .zip is listed as a part; the job has to find the volumes beside it.
    const ArchiveSet s = extract({folder.filename().string() + "/s.zip"});
    if (!c.error) {
      EXPECT_EQ(s.status, ArchiveSetStatus::Done) << c.what << " " << s.error.value_or("");
      // A folder that wasn't made counts as an empty tree, so the comparison reports it. decltype
      // only names the map type and doesn't call the function.
      const auto got = fs::exists(folder / "s") ? tree(folder / "s") : decltype(sample_tree()){};
      EXPECT_EQ(got, sample_tree()) << c.what;
    } else {
      EXPECT_EQ(s.status, ArchiveSetStatus::Failed) << c.what;
      EXPECT_EQ(s.error, std::string(c.error)) << c.what;
      EXPECT_FALSE(fs::exists(folder / "s")) << c.what;
    }
  }
}

// A .zip that only claims to end a spanned set (its end record and nothing else) is refused
// before any volume is looked for when the claim is past what the reader holds: more volumes
// than split archivers number, or a directory larger than the reader reads in.
TEST_F(Job, ASpannedZipClaimingTooMuchIsRefusedAsUnsupported) {
  // Builds a ZIP end record of 22 bytes: the 4-byte signature, four 2-byte fields, two 4-byte
  // fields and a 2-byte comment length.
  auto end_record = [](uint16_t disk, uint32_t directory_size) {
    std::string r = "PK\x05\x06";
    auto put = [&r](uint64_t v, int bytes) {
      // ZIP stores numbers with the lowest byte first: 1000 (0x03E8) in two bytes is E8 03.
      for (int i = 0; i < bytes; ++i) r += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(disk, 2);  // this volume's number
    put(0, 2);     // the volume the directory starts on
    // The number of entries on this volume; the next line gives the number in the whole archive.
    put(1, 2);
    put(1, 2);
    put(directory_size, 4);
    put(0, 4);  // the directory's offset
    put(0, 2);  // no comment
    return r;
  };
  // Each file goes too far in one respect only: the first in its volume number, with a tiny
  // directory, the second in its directory of 33 MiB, with a low volume number. A failure then
  // shows which limit didn't hold.
  const struct {
    const char* name;
    uint16_t disk;
    uint32_t directory_size;
  } cases[] = {
      {"many.zip", 1000, 46},
      {"huge.zip", 1, 33u << 20},
  };
  for (const auto& c : cases) {
    test::write_file(dest / c.name, end_record(c.disk, c.directory_size));
    const ArchiveSet s = extract({c.name});
    EXPECT_EQ(s.status, ArchiveSetStatus::Failed) << c.name;
    // No volume lies beside these files, so a reader that looked for them first would report
    // missing_part instead.
    EXPECT_EQ(s.error, std::string("unsupported")) << c.name;
  }
}

TEST_F(Job, PartsAreDeletedOnlyAfterSuccessWhenTheSettingSaysSo) {
  set("delete_archive_after_extract", "true");
  ASSERT_EQ(
      run_tool({"7zz", "a", "-tzip", "-v100k", (dest / "v.zip").string(), "top.txt", "folder"},
               src),
      0);
  std::vector<std::string> parts;
  // Counts up from v.zip.001 until a name doesn't exist, which gives the volumes in order without
  // knowing how many 7zz made.
  for (int i = 1; fs::exists(dest / fmt::format("v.zip.{:03}", i)); ++i)
    parts.push_back(fmt::format("v.zip.{:03}", i));
  // 300000 bytes of noise at 102400 bytes a volume need three. With fewer, the deletion of later
  // parts wouldn't be tested.
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(extract(parts).status, ArchiveSetStatus::Done);
  for (const auto& p : parts) EXPECT_FALSE(fs::exists(dest / p)) << p;

  // The volumes a spanned ZIP was read from go with it.
  ASSERT_EQ(run_tool({"zip", "-q", "-r", "-s", "64k", (dest / "w.zip").string(), "folder"}, src),
            0);
  // Without this the check below would also pass for a volume that never existed.
  ASSERT_TRUE(fs::exists(dest / "w.z02"));
  // The job gets the .zip alone, so it must itself keep track of the volumes it read in order to
  // delete them.
  EXPECT_EQ(extract({"w.zip"}).status, ArchiveSetStatus::Done);
  for (const char* p : {"w.zip", "w.z01", "w.z02"}) EXPECT_FALSE(fs::exists(dest / p)) << p;

  // Begins with the signature of a ZIP entry and goes on with text, so it looks like a ZIP but
  // can't be read. The setting is still on; only the failure keeps the file.
  test::write_file(dest / "bad.zip", "PK\x03\x04 not really");
  EXPECT_EQ(extract({"bad.zip"}).error, "damaged");
  EXPECT_TRUE(fs::exists(dest / "bad.zip"));
}

TEST_F(Job, XzCutShortDamagedOrNoXzAtAllIsDamagedAndConcatenatedStreamsComeOutWhole) {
  // Many blocks made by two threads, so the decoder has blocks in flight when the data breaks.
  std::string body;
  // About 1.47 million bytes in all, which blocks of 64 KiB split into 23.
  for (int i = 0; i < 40000; ++i) body += fmt::format("line {} of a text that packs well\n", i);
  std::filesystem::create_directories(scratch);
  write_file(scratch / "big.txt", body);
  // -k keeps big.txt, which tar packs next. The tar file isn't needed after its own compression,
  // so xz may remove it there.
  ASSERT_EQ(run_tool({"xz", "-T2", "--block-size=64KiB", "-k", (scratch / "big.txt").string()}), 0);
  ASSERT_EQ(run_tool({"tar", "-cf", "big.tar", "big.txt"}, scratch), 0);
  ASSERT_EQ(run_tool({"xz", "-T2", "--block-size=64KiB", (scratch / "big.tar").string()}), 0);
  const std::string xz = read_file(scratch / "big.txt.xz");
  const std::string txz = read_file(scratch / "big.tar.xz");
  auto flipped = [](std::string s) {
    // XOR with 0x55 flips four bits, so the byte is sure to change while the length stays the
    // same. Being in the middle, it is reached only after earlier blocks have been decoded.
    s[s.size() / 2] ^= 0x55;
    return s;
  };
  struct Case {
    std::string name, bytes;
  };
  // Cut and flipped data is tried both as a bare stream and as a compressed tar, since the error
  // must come through in both.
  const Case cases[] = {
      {"cut.txt.xz", xz.substr(0, xz.size() / 2)},
      {"flipped.txt.xz", flipped(xz)},
      {"none.txt.xz", "no xz at all"},
      {"cut.tar.xz", txz.substr(0, txz.size() / 2)},
      {"flipped.tar.xz", flipped(txz)},
  };
  for (const auto& c : cases) {
    write_file(dest / c.name, c.bytes);
    const ArchiveSet s = extract({c.name});
    EXPECT_EQ(s.status, ArchiveSetStatus::Failed) << c.name;
    EXPECT_EQ(s.error, "damaged") << c.name;
  }

  // Two complete streams one after the other make a valid file. A decoder that stops after the
  // first would give the text once.
  write_file(dest / "two.txt.xz", xz + xz);
  EXPECT_EQ(extract({"two.txt.xz"}).status, ArchiveSetStatus::Done);
  // Looks for the result by its contents among everything below the destination, so the check
  // doesn't depend on its name or folder. Exactly one file may hold the doubled text.
  std::vector<std::string> whole;
  for (const auto& [path, bytes] : results())
    if (bytes == body + body) whole.push_back(path);
  EXPECT_EQ(whole.size(), 1u);
}

// `xz` (one block, one filter: LZMA2) with the block header's dictionary byte set to `props`
// (dictionary (2 | props & 1) << (props / 2 + 11), 40 meaning 4 GiB) and its CRC made again.
std::string with_dictionary(std::string xz, uint8_t props) {
  // The stream header of an xz file takes the first 12 bytes, and the first block's header
  // follows.
  const size_t header = 12;
  // The size is stored as a quarter of itself less one: a byte of 2 means (2 + 1) * 4 = 12 bytes,
  // with the CRC included.
  const size_t header_size = (static_cast<uint8_t>(xz[header]) + 1u) * 4u;
  const uint8_t flags = static_cast<uint8_t>(xz[header + 1]);
  size_t p = header + 2;
  // Steps over a number of variable length: a set top bit means that another byte follows.
  // Afterwards `p` stands on the next field.
  auto skip_vli = [&] {
    while (static_cast<uint8_t>(xz[p++]) & 0x80) {
    }
  };
  if (flags & 0x40) skip_vli();  // compressed size
  if (flags & 0x80) skip_vli();  // uncompressed size
  // These two checks confirm the layout the function relies on; with another filter the byte at p
  // + 2 would mean something else.
  EXPECT_EQ(xz[p], 0x21);        // LZMA2
  EXPECT_EQ(xz[p + 1], 0x01);    // one byte of properties
  xz[p + 2] = static_cast<char>(props);
  // The CRC covers the header without its own last four bytes and is stored lowest byte first.
  // Left as it was, it would make the decoder reject the header as corrupt before it looked at the
  // dictionary size.
  const uint32_t crc = crc32(xz.substr(header, header_size - 4));
  for (int i = 0; i < 4; ++i) xz[header + header_size - 4 + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

TEST_F(Job, AnXzNeedingMoreMemoryThanTheLimitIsUnsupportedAndTheStrongestPresetsFit) {
  set("extract_into_subfolder", "false");
  write_file(scratch / "t/notes.txt", "notes\n");
  ASSERT_EQ(run_tool({"tar", "-cf", "notes.tar", "notes.txt"}, scratch / "t"), 0);
  // xz -9e declares a 64 MiB dictionary however small its input (65 MiB to decode).
  ASSERT_EQ(run_tool({"xz", "-9e", "-T1", "-k", (scratch / "t/notes.txt").string()}), 0);
  // Compresses the tar with the same preset, because the memory limit has to hold for a bare
  // stream and for a tar alike.
  ASSERT_EQ(run_tool({"xz", "-9e", "-T1", "-k", (scratch / "t/notes.tar").string()}), 0);
  const std::string xz = read_file(scratch / "t/notes.txt.xz");
  const std::string txz = read_file(scratch / "t/notes.tar.xz");
  struct Case {
    std::string name, bytes, status, error;
  };
  // By the formula above, 31 gives 3 << 26, which is 192 MiB, and 32 gives 2 << 27, which is 256
  // MiB. The first must still decode and the second must not, so the limit lies between what these
  // two need.
  const Case cases[] = {
      {"preset.txt.xz", xz, "done", ""},
      {"preset.tar.xz", txz, "done", ""},
      {"192m.txt.xz", with_dictionary(xz, 31), "done", ""},
      {"256m.txt.xz", with_dictionary(xz, 32), "failed", "unsupported"},
      {"4g.txt.xz", with_dictionary(xz, 40), "failed", "unsupported"},
      {"4g.tar.xz", with_dictionary(txz, 40), "failed", "unsupported"},
  };
  for (const auto& c : cases) {
    write_file(dest / c.name, c.bytes);
    const ArchiveSet s = extract({c.name});
    // The table holds the status as text, so the stored value is turned into text to compare.
    EXPECT_EQ(kArchiveSetStatuses.text(s.status), c.status) << c.name;
    EXPECT_EQ(s.error.value_or(""), c.error) << c.name;
  }
  // A larger declared dictionary only raises the memory asked for. The packed data stays valid, so
  // the text comes out unchanged.
  EXPECT_EQ(read_file(dest / "192m.txt"), "notes\n");
}

TEST_F(Job, ASevenZipIsDamagedOnlyWhenTheProgramRefusesItAsBroken) {
  const fs::path in = src;
  // Leaves the archive in the destination and also returns its bytes, from which the broken
  // variants are made.
  auto make = [&](const std::string& name, std::vector<std::string> switches) {
    std::vector<std::string> args = {"7zz", "a", "-t7z", "-bd"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.insert(args.end(), {(dest / name).string(), "top.txt", "folder"});
    EXPECT_EQ(run_tool(args, in), 0);
    return read_file(dest / name);
  };
  // Stored without compression, so a changed byte spoils the contents of one file while the
  // archive's structure can still be read.
  const std::string plain = make("plain.7z", {"-mx=0"});
  make("locked.7z", {"-psecret"});
  make("hidden.7z", {"-psecret", "-mhe=on"});
  std::string flipped = plain;
  flipped[flipped.size() / 3] ^= 0x55;  // in the stored data of noise.bin: its CRC fails
  write_file(dest / "flipped.7z", flipped);
  // A 7z keeps the header that lists its files at the end, so the first half of the file has lost
  // it.
  write_file(dest / "cut.7z", plain.substr(0, plain.size() / 2));
  write_file(dest / "none.7z", "no 7z at all");
  ASSERT_EQ(run_tool({"tar", "-cf", (dest / "tar.7z").string(), "top.txt"}, in), 0);
  struct Case {
    std::string name, status, error;
  };
  const Case cases[] = {
      {"locked.7z", "needs_password", "wrong_password"},  // tried without and with a wrong one
      {"hidden.7z", "needs_password", "wrong_password"},
      {"flipped.7z", "failed", "damaged"},
      {"cut.7z", "failed", "damaged"},
      {"none.7z", "failed", "damaged"},
      {"tar.7z", "failed", "damaged"},  // read as a 7z only, whatever 7zz could make of it
  };
  // Gives the locked archives a wrong candidate. It is there for the broken ones too, which shows
  // that having a saved password doesn't turn damage into a request for one.
  save("wrong");
  for (const auto& c : cases) {
    const ArchiveSet s = extract({c.name});
    EXPECT_EQ(kArchiveSetStatuses.text(s.status), c.status) << c.name;
    EXPECT_EQ(s.error.value_or(""), c.error) << c.name;
  }
  // With a password, data that fails its CRC can't be told from a wrong password.
  write_file(dest / "flipped-again.7z", flipped);
  const ArchiveSet s = record({"flipped-again.7z"});
  // A typed password is the only candidate, so no attempt without a password can show that the
  // data was never encrypted. The same bytes were reported as damaged in the table above.
  retry_passwords(*engine).put(s.id, {"typed", false});
  extract_archive_set(*engine, s, options);
  EXPECT_EQ(get_archive_set(db(), s.id)->status, ArchiveSetStatus::NeedsPassword);
}

TEST_F(Job, ARarSetMissingAVolumeFailsWithMissingPart) {
  const fs::path rar = fs::path(OVIK_FIXTURES) / "rar";
  auto numbered = [](const std::string& prefix, int from, int to, int width) {
    std::vector<std::pair<std::string, std::string>> out;
    // Pairs of fixture name and name in the case's folder. The width is the number of digits: 3
    // with width 2 gives m.part03.rar, and width 4 gives part0003.
    for (int i = from; i <= to; ++i)
      out.push_back({fmt::format("{}{:0{}}.rar", prefix, i, width),
                     fmt::format("m.part{:0{}}.rar", i, width)});
    return out;
  };
  // rar_multivolume_files.part1..6 under the older names f.rar, f.r00 ... f.r04.
  auto old_style = [](std::vector<int> volumes) {
    std::vector<std::pair<std::string, std::string>> out;
    // Volume 1 is the .rar itself and the extensions count from zero after it, hence v - 2: volume
    // 2 becomes f.r00 and volume 6 becomes f.r04.
    for (int v : volumes)
      out.push_back({fmt::format("rar_multivolume_files.part{}.rar", v),
                     v == 1 ? "f.rar" : fmt::format("f.r{:02}", v - 2)});
    return out;
  };
  // Takes the list by value, so the complete set stays intact for the next case. The index counts
  // from zero: without(rar5, 2) drops part03.
  auto without = [](std::vector<std::pair<std::string, std::string>> v, size_t i) {
    v.erase(v.begin() + static_cast<ptrdiff_t>(i));
    return v;
  };
  const auto rar5 = numbered("rar5_multiarchive.part", 1, 8, 2);
  const auto rar4 = numbered("rar_multivolume.part", 1, 4, 4);
  // Some of these losses leave no gap in the names: without the last volume the parts run from 01
  // to 07 unbroken, and a lone f.rar looks like a single archive. There only the contents can tell
  // that more should follow.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
      cases = {
          {"part-numbered, a middle one", without(rar5, 2)},
          {"part-numbered, the last", without(rar5, 7)},
          {"part-numbered, the first", without(rar5, 0)},
          {"RAR 4 part-numbered, the last", without(rar4, 3)},
          {".r00 style, a middle one", old_style({1, 2, 4, 5, 6})},
          {".r00 style, the last", old_style({1, 2, 3, 4, 5})},
          {".r00 style, all but the .rar", old_style({1})},
      };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [what, files] = cases[i];
    const std::string folder = "case" + std::to_string(i);
    fs::create_directories(dest / folder);
    std::vector<std::string> parts;
    for (const auto& [fixture, name] : files) {
      fs::copy_file(rar / fixture, dest / folder / name);
      parts.push_back(folder + "/" + name);
    }
    const ArchiveSet s = extract(parts);
    EXPECT_EQ(s.status, ArchiveSetStatus::Failed) << what;
    EXPECT_EQ(s.error, "missing_part") << what;
    // entries() also counts folders, so an equal number means that neither a result nor a work
    // folder stayed beside the parts.
    EXPECT_EQ(entries(dest / folder).size(), files.size()) << what;  // nothing extracted
  }
}

TEST_F(Job, ALeftOverWorkFolderGoesWithTheNextAttemptAndNoneStaysAfterAFailure) {
  zip("a.zip", {"top.txt", "folder"});
  const ArchiveSet s = record({"a.zip"});
  // The work folder is named after the set's id, so another attempt at the same set meets what an
  // interrupted one left behind.
  test::write_file(dest / (".ovq-extracting-" + s.id) / "stale.txt", "from a crash");
  extract_archive_set(*engine, s, options);
  // Compares the whole tree, so stale.txt would fail the test if it had been moved along with the
  // results.
  EXPECT_EQ(tree(dest / "a"), sample_tree());
  EXPECT_FALSE(fs::exists(dest / (".ovq-extracting-" + s.id)));

  zip("locked.zip", {"top.txt"}, "pw");
  const ArchiveSet f = extract({"locked.zip"});
  EXPECT_EQ(f.status, ArchiveSetStatus::NeedsPassword);
  EXPECT_FALSE(fs::exists(dest / (".ovq-extracting-" + f.id)));
}

TEST_F(Job, AWorkFolderThatCantBeRemovedAfterEverythingMovedStillEndsDone) {
  zip("a.zip", {"top.txt", "folder"});
  set("extract_into_subfolder", "false");
  // Stands in for the removal of the work folder: it removes nothing and reports that the folder
  // is busy.
  options.remove_work_folder = [](const fs::path&) {
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  ::testing::internal::CaptureStderr();
  const ArchiveSet s = extract({"a.zip"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.status, ArchiveSetStatus::Done);
  // Compared as a whole, so a second line on standard error would fail the test. The end of the
  // message is the system's own text for this error.
  EXPECT_EQ(err, "extract: couldn't move into place: Device or resource busy\n");
  EXPECT_TRUE(fs::exists(dest / "top.txt"));
  // If the failed removal made the job place the entries again, top.txt would be taken by then and
  // a numbered copy would appear.
  EXPECT_FALSE(fs::exists(dest / "top.txt (2)"));
}

TEST_F(Job, ProgressEndsWithTheWrittenTotal) {
  zip("a.zip", {"top.txt", "folder"});
  extract({"a.zip"});
  auto all = events.all();
  // front() on an empty vector would be undefined behaviour, so the test stops here when nothing
  // was reported.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().name, "archive:progress");
  EXPECT_EQ(all.front().payload["packageId"], package_id);
  EXPECT_EQ(all.front().payload["progress"], 1.0);  // the first report always goes out
}

TEST(SizeLimit, IsTheLargerOfTheFloorAnd200TimesThePartsSaturating) {
  // 200 times 1000 is 200000, far below the floor of 2 GiB, so the floor counts.
  EXPECT_EQ(extraction_size_limit(1000, uint64_t{1} << 31), uint64_t{1} << 31);
  // 200 times 100 MiB is 20971520000 bytes, more than the floor of 2147483648, so the size of the
  // parts counts.
  EXPECT_EQ(extraction_size_limit(100u << 20, uint64_t{1} << 31), uint64_t{200} * (100u << 20));
  // The product would be about twice what 64 bits can hold. It must stop at the highest value
  // instead of wrapping round.
  EXPECT_EQ(extraction_size_limit(UINT64_MAX / 100, 0), UINT64_MAX);
}

}  // namespace
}  // namespace ovik::test
