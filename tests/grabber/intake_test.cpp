#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grabber/grabber.hpp"
#include "grabber/grabber_fixture.hpp"
#include "store/settings.hpp"

using namespace ovik;
using ovik::test::scalar;

namespace {

class Intake : public test::GrabberFixture {
 protected:
  Result<GrabberAddResult> add(const std::string& text,
                               std::optional<std::string> name = std::nullopt,
                               std::optional<std::string> folder = std::nullopt,
                               LinkSource source = LinkSource::Paste) {
    GrabberAddInput in;
    in.text = text;
    in.package_name = std::move(name);
    in.folder = std::move(folder);
    in.source = source;
    return add_to_grabber(*engine, in);
  }
  std::string joined(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
  }
};

Actions acts(std::optional<std::string> package, std::optional<std::string> folder = {},
             std::optional<int64_t> priority = {}, std::optional<bool> extract = {}) {
  return Actions{std::move(package), std::move(folder), priority, extract};
}

// Names of the packages, each with its folder, auto-folder flag and link names.
struct Shape {
  std::string name;
  std::string folder;
  bool auto_folder;
  std::vector<std::string> links;
  bool operator==(const Shape&) const = default;
};
void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.name << " @ " << s.folder << (s.auto_folder ? " (auto)" : "") << " [";
  for (auto& l : s.links) *os << l << " ";
  *os << "]";
}

}  // namespace

class IntakeShapes : public Intake {
 protected:
  std::vector<Shape> shapes() {
    std::vector<Shape> out;
    for (auto& p : packages()) {
      Shape s{p.name, p.save_dir, p.auto_folder, {}};
      for (auto& l : links_of(p.id)) s.links.push_back(l.name);
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(IntakeShapes, BaseNamesMakePackagesAndTheRestGoesToVariousFiles) {
  auto r =
      add("see https://h.example/movie.part1.rar and https://h.example/movie.part2.rar\n"
          "https://h.example/notes.txt");
  ASSERT_TRUE(r) << r.error().message();
  const auto rar = category("Compressed");
  const auto general = category("General");
  EXPECT_EQ(shapes(), (std::vector<Shape>{
                          {"movie",
                           joined(rar.default_dir, "movie"),
                           false,
                           {"movie.part1.rar", "movie.part2.rar"}},
                          {"Various files (1)", general.default_dir, true, {"notes.txt"}},
                      }));
  EXPECT_EQ(r->added, 3u);
  EXPECT_EQ(r->packages, 2u);
  // The ids are those of the packages made, in their order.
  std::vector<std::string> ids;
  for (auto& p : packages()) ids.push_back(p.id);
  EXPECT_EQ(r->package_ids, ids);
  EXPECT_EQ(events.count("grabber:changed"), 1u);
}

// However its parts are numbered, a split set is filed with the category of its archive, in
// the same place as a set named movie.part1.rar.
TEST_F(IntakeShapes, TheFolderOfASplitSetIsThatOfItsArchivesCategory) {
  auto r =
      add("https://h.example/b.7z.001 https://h.example/b.7z.002 https://h.example/c.z01 "
          "https://h.example/c.zip https://h.example/f.rar https://h.example/f.r00");
  ASSERT_TRUE(r) << r.error().message();
  const std::string zipped = category("Compressed").default_dir;
  EXPECT_EQ(shapes(), (std::vector<Shape>{
                          {"b", joined(zipped, "b"), false, {"b.7z.001", "b.7z.002"}},
                          {"c", joined(zipped, "c"), false, {"c.z01", "c.zip"}},
                          {"f", joined(zipped, "f"), false, {"f.rar", "f.r00"}},
                      }));
}

TEST_F(IntakeShapes, ASingleLinkStandsAloneInTheDefaultFolderWithItsOwnCategory) {
  ASSERT_TRUE(add("https://h.example/a.zip"));
  EXPECT_EQ(shapes(),
            (std::vector<Shape>{{"a.zip", category("General").default_dir, true, {"a.zip"}}}));
  auto stored = scalar(*db,
                       "SELECT count(*) FROM packages p JOIN categories c ON c.id = "
                       "p.category_id WHERE c.name = 'Compressed'");
  EXPECT_EQ(stored, 1);
}

TEST_F(IntakeShapes, AGivenNameOrFolderTakesEveryLinkAndTurnsPackagerRulesOff) {
  rule("packager", "all", {{Field::Host, Op::Is, "h.example"}}, acts("RULE"));
  const auto video = category("Video");
  ASSERT_TRUE(add("https://h.example/x.mp4 https://h.example/y.zip", "  Holiday "));
  EXPECT_EQ(shapes(),
            (std::vector<Shape>{
                {"Holiday", joined(video.default_dir, "Holiday"), false, {"x.mp4", "y.zip"}}}));

  // A blank name consults no rule either: the base names decide.
  ASSERT_TRUE(add("https://h.example/b.zip", " "));
  EXPECT_EQ(shapes().back().name, "b.zip");

  // A folder keeps the grouping but puts every package there, trimmed, without subfolders.
  ASSERT_TRUE(
      add("https://h.example/m.part1.rar https://h.example/m.part2.rar https://h.example/c.txt",
          std::nullopt, "  /srv/in  "));
  auto all = shapes();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], (Shape{"m", "/srv/in", false, {"m.part1.rar", "m.part2.rar"}}));
  EXPECT_EQ(all[3], (Shape{"Various files (1)", "/srv/in", false, {"c.txt"}}));
}

TEST_F(IntakeShapes, PackagerRulesGroupByFilledNamesAndPlaceByTheirFolderTemplate) {
  const auto general = category("General");
  // The first rule in order wins over a later one that also matches.
  rule("packager", "first", {{Field::Ext, Op::Is, "rar"}}, acts(std::nullopt, "Sorted", 2, false));
  rule("packager", "second", {{Field::Ext, Op::Is, "rar"}}, acts("never"));
  rule("packager", "abs", {{Field::Ext, Op::Is, "iso"}}, acts("{host}", "/abs/{ext}"));
  // "{ext}" of a name without extension fills to nothing: the category folder and the name.
  rule("packager", "blank", {{Field::Name, Op::Contains, "readme"}}, acts("notes", " {ext} "));
  auto r =
      add("https://h.example/a.part1.rar https://h.example/b.rar https://h.example/a.part2.rar "
          "https://h.example/d.iso https://h.example/README https://h.example/free.mp4");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(shapes(),
            (std::vector<Shape>{
                {"a", joined(general.default_dir, "Sorted"), false, {"a.part1.rar", "a.part2.rar"}},
                {"b", joined(general.default_dir, "Sorted"), false, {"b.rar"}},
                {"h.example", "/abs/iso", false, {"d.iso"}},
                {"notes", joined(general.default_dir, "notes"), false, {"README"}},
                {"free.mp4", general.default_dir, true, {"free.mp4"}},
            }));
  auto p = packages();
  EXPECT_EQ(p[0].priority, 2);
  EXPECT_EQ(get_package_extract(*db, p[0].id).value(), std::optional<bool>(false));
  EXPECT_EQ(p[2].priority, 0);
}

// A folder template that is not absolute stays inside the default category's folder: a ".."
// that would climb out gives the category's folder with the package name, and an empty value in
// front never makes the folder absolute.
TEST_F(IntakeShapes, ARelativeFolderTemplateNeverLeavesTheDefaultFolder) {
  const auto general = category("General");
  rule("packager", "up", {{Field::Name, Op::Contains, "up"}}, acts("P", "../../{base}"));
  rule("packager", "in", {{Field::Name, Op::Contains, "in"}}, acts("Q", "a/../{base}"));
  rule("packager", "bare", {{Field::Name, Op::Contains, "bare"}}, acts("R", "{ext}/{base}"));
  ASSERT_TRUE(add("https://h.example/up.zip https://h.example/in.zip https://h.example/bare"));
  EXPECT_EQ(shapes(), (std::vector<Shape>{
                          {"P", joined(category("Compressed").default_dir, "P"), false, {"up.zip"}},
                          {"Q", joined(general.default_dir, "a/../in"), false, {"in.zip"}},
                          {"R", joined(general.default_dir, "bare"), false, {"bare"}},
                      }));
}

// Package names from outside are shown and become folders: they get the file names' cleaning.
TEST_F(IntakeShapes, PackageNamesAreCleanedAsFileNamesAre) {
  const auto zip = category("Compressed");
  ASSERT_TRUE(add("https://h.example/a.zip", "two\nlines\u202e.exe"));
  rule("packager", "named", {{Field::Host, Op::Is, "r.example"}}, acts("{host}\t/\u200b"));
  ASSERT_TRUE(add("https://r.example/b.zip"));
  EXPECT_EQ(shapes(),
            (std::vector<Shape>{
                {"two_lines.exe", joined(zip.default_dir, "two_lines.exe"), false, {"a.zip"}},
                {"r.example__", joined(zip.default_dir, "r.example__"), false, {"b.zip"}},
            }));
}

TEST_F(Intake, LinksAlreadyWaitingAreDroppedAndDownloadedOnesMarked) {
  const std::string dl = download("https://h.example/old.zip", "old.zip", "/tmp");
  auto first = add("https://h.example/old.zip https://h.example/new.zip");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->added, 2u);
  EXPECT_EQ(first->already_downloaded, 1u);
  for (auto& l : links())
    EXPECT_EQ(l.dup_of_download_id, l.name == "old.zip" ? std::optional(dl) : std::nullopt);

  events.clear();
  // Another spelling of the same keys: everything already waits, nothing is stored or sent.
  auto again = add("HTTPS://H.EXAMPLE/new.zip https://h.example/old.zip#frag");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->added, 0u);
  EXPECT_EQ(again->packages, 0u);
  EXPECT_EQ(again->already_waiting, 2u);
  EXPECT_TRUE(again->package_ids.empty());
  EXPECT_EQ(events.count("grabber:changed"), 0u);
  EXPECT_EQ(links().size(), 2u);
}

TEST_F(Intake, RefusesTextsWithoutLinksAndBatchesOverTheCap) {
  auto none = add("nothing to see");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No links found. Links start with http://, https:// or ftp://");

  std::string text;
  for (int i = 0; i < 5001; ++i) text += "https://h.example/f" + std::to_string(i) + ".bin\n";
  auto over = add(text);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "That's 5001 links. Add up to 5000 at a time.");
  EXPECT_EQ(links().size(), 0u);

  // The same link twice counts once, so this is exactly the cap.
  text.resize(text.rfind("https://"));
  text += "https://h.example/f0.bin\n";
  auto cap = add(text);
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_EQ(cap->added, 5000u);
}

TEST_F(Intake, ThePackagesOfACallAreStoredWithTheirLinksOrNotAtAll) {
  // A link row the store refuses: no package is left behind empty, and the call's other
  // package (stored before the refused row) goes too, so a retry finds nothing waiting.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON grabbed_links WHEN NEW.url LIKE '%bad%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r =
      add("https://h.example/good.part1.rar https://h.example/good.part2.rar "
          "https://other.example/bad.iso");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM packages WHERE stage = 'grabber'"), 0);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM grabbed_links"), 0);
  EXPECT_EQ(events.count("grabber:changed"), 0u);
}

TEST_F(Intake, FilterRulesHideNewLinksAtOnce) {
  const std::string hide = rule("filter", "no ads", {{Field::Host, Op::Is, "ads.example"}});
  ASSERT_TRUE(add("https://ads.example/a.gif https://h.example/b.zip"));
  for (auto& l : links())
    EXPECT_EQ(l.hidden_by, l.host == "ads.example" ? std::optional(hide) : std::nullopt);
}

TEST_F(Intake, ItsEventNamesThePackagesItMadeAndTheMarksTheFilterPassChanged) {
  auto first = add("https://h.example/old.zip https://ads.example/old.gif");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(events.events().back().first, "grabber:changed");
  EXPECT_EQ(events.events().back().second, (nlohmann::json{{"packageIds", first->package_ids},
                                                           {"linkIds", nlohmann::json::array()}}));

  // A rule saved without a pass over the grabber: the next intake's pass marks the old ad too.
  const std::string hide = rule("filter", "no ads", {{Field::Host, Op::Is, "ads.example"}});
  auto second =
      add("https://h.example/new.zip https://ads.example/new.gif https://h.example/c.rar");
  ASSERT_TRUE(second) << second.error().message();
  std::vector<std::string> ads;
  for (auto& l : links())
    if (l.host == "ads.example") ads.push_back(l.id);
  const auto [name, payload] = events.events().back();
  EXPECT_EQ(name, "grabber:changed");
  EXPECT_EQ(payload["packageIds"], nlohmann::json(second->package_ids));
  auto marked = payload["linkIds"].get<std::vector<std::string>>();
  std::sort(marked.begin(), marked.end());
  std::sort(ads.begin(), ads.end());
  EXPECT_EQ(marked, ads);
}
