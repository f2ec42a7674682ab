/*
 * Exercises the package half of the store: creating packages alone or with their child rows,
 * reading and listing them, changing their fields and renaming counted ones. Each test opens its
 * own TempStore, so no rows pass from one test to another. Store functions hand back a result that
 * holds a value or an error, and the tests unwrap it or check the error's code. Raw SQL steps in
 * where a test needs a state the functions would not write, or a column they do not return.
 * Multi-row calls are checked by dumping the tables before and after a failure.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "download_rows.hpp"
#include "grabber_rows.hpp"
#include "store/packages.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

using test::sql;

// NewPackage is filled by position, so a field added or moved there changes what these values
// mean. The source reads back as "paste" and the closing true as auto_folder.
NewPackage pkg(std::string name, PackageStage stage = PackageStage::Grabber) {
  return NewPackage{std::move(name),   "/home/u/Downloads", stage,
                    LinkSource::Paste, std::nullopt,        true};
}

TEST(Packages, CreateReadAndOrderPerStage) {
  test::TempStore store;
  auto g1 = *create_package(*store, pkg("one"));
  // The downloads package sits between two grabber ones on purpose. Sort order counts within a
  // stage, so g1 gets 1, this one gets 1 and g2 gets 2; one shared counter would give g2 a 3.
  auto d1 = *create_package(*store, pkg("dl", PackageStage::Downloads));
  auto g2 = *create_package(*store, pkg("two"));
  auto p = get_package(*store, g2);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->sort_order, 2);
  EXPECT_EQ(get_package(*store, d1)->sort_order, 1);
  EXPECT_EQ(p->priority, 0);
  EXPECT_EQ(p->comment, "");
  EXPECT_TRUE(p->auto_folder);
  // Two layers are in play: the star unwraps the result of the call, and the nullopt inside says
  // that no choice was stored.
  EXPECT_EQ(*get_package_extract(*store, g2), std::nullopt);
  EXPECT_EQ(*get_package_password(*store, g2), std::nullopt);

  auto grabber = list_packages(*store, PackageStage::Grabber);
  ASSERT_TRUE(grabber);
  ASSERT_EQ(grabber->size(), 2u);
  EXPECT_EQ((*grabber)[0].id, g1);
  EXPECT_EQ(list_packages(*store, PackageStage::Downloads)->size(), 1u);
  // ordered_json keeps keys in the order they were added, so the text can be compared whole. Only
  // the id and the creation time differ between runs, and both are taken from the row.
  nlohmann::ordered_json j = *p;
  EXPECT_EQ(j.dump(), R"({"id":")" + g2 +
                          R"(","name":"two","saveDir":"/home/u/Downloads","comment":"",)"
                          R"("priority":0,"autoFolder":true,"source":"paste","stage":"grabber",)"
                          R"("sortOrder":2,"createdAt":)" +
                          std::to_string(p->created_at) + "}");

  auto missing = get_package(*store, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found");
  // Written straight to the table, past create_package, to show that the schema itself refuses an
  // unknown stage word.
  auto bad = store.db->with([](Conn& c) {
    return c.exec(
        "INSERT INTO packages (id, name, save_dir, stage, created_at, updated_at) "
        "VALUES ('x', 'x', '/x', 'limbo', 1, 1)");
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "db");

  // A value of the wrong kind fails the whole list; so does a word outside its vocabulary,
  // which only a damaged file holds (the schema refuses it).
  const std::string damaged[] = {"comment = x'00'", "source = 'fax'", "source = 'Paste'"};
  // Each kind of damage gets its own store, so one failure cannot hide behind another. The capital
  // in 'Paste' shows that words are matched by exact case on reading too.
  for (const auto& set : damaged) {
    test::TempStore one;
    auto id = *create_package(*one, pkg("one"));
    // With check constraints on, SQLite would refuse the source words before the list could ever
    // meet them.
    sql(*one, "PRAGMA ignore_check_constraints = ON; UPDATE packages SET " + set + " WHERE id = '" +
                  id + "'");
    auto all = list_packages(*one, PackageStage::Grabber);
    ASSERT_FALSE(all) << set;
    EXPECT_EQ(all.error().code(), "db");
  }
  // Comes last because it leaves the store damaged. The row exists, so reading it by id must fail
  // as "db" and not as "not_found".
  sql(*store,
      "PRAGMA ignore_check_constraints = ON; UPDATE packages SET stage = 'limbo' "
      "WHERE id = '" +
          g1 + "'");
  auto limbo = get_package(*store, g1);
  ASSERT_FALSE(limbo);
  EXPECT_EQ(limbo.error().code(), "db");
}

TEST(Packages, StageAndSourceWords) {
  const std::pair<PackageStage, std::string_view> stages[] = {
      {PackageStage::Grabber, "grabber"},
      {PackageStage::Downloads, "downloads"},
  };
  // Text, parsing and JSON must agree on one word per stage, since stored rows and JSON both carry
  // it.
  for (auto [stage, word] : stages) {
    EXPECT_EQ(kPackageStages.text(stage), word);
    EXPECT_EQ(kPackageStages.parse(word), stage) << word;
    EXPECT_EQ(nlohmann::json(stage), word);
  }
  const std::pair<LinkSource, std::string_view> sources[] = {
      {LinkSource::Manual, "manual"},       {LinkSource::Paste, "paste"},
      {LinkSource::Clipboard, "clipboard"}, {LinkSource::Browser, "browser"},
      {LinkSource::Folder, "folder"},       {LinkSource::Remote, "remote"},
      {LinkSource::Crawl, "crawl"},
  };
  for (auto [source, word] : sources) {
    EXPECT_EQ(kLinkSources.text(source), word);
    EXPECT_EQ(kLinkSources.parse(word), source) << word;
    EXPECT_EQ(nlohmann::ordered_json(source), word);
  }
  // Parsing takes the exact word: no other case, no shortened form and no trailing space.
  for (auto other : {"", "Grabber", "download", "grabber "})
    EXPECT_EQ(kPackageStages.parse(other), std::nullopt) << other;
  for (auto other : {"", "Paste", "phone", "crawl\n"})
    EXPECT_EQ(kLinkSources.parse(other), std::nullopt) << other;
}

TEST(Packages, Update) {
  test::TempStore store;
  auto id = *create_package(*store, pkg("one"));
  // An old stamp of 1 makes the next write visible, as the current time is far above it.
  sql(*store, "UPDATE packages SET comment = 'note', updated_at = 1");
  // nullopt means "leave this field alone". A call that gives no field still renews updated_at,
  // while the comment stays.
  ASSERT_TRUE(update_package(*store, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_GT(test::scalar(*store, "SELECT updated_at FROM packages"), 1);
  EXPECT_EQ(get_package(*store, id)->comment, "note");

  // An empty string is a value, unlike nullopt, so it clears the name and the comment.
  ASSERT_TRUE(update_package(*store, id, "", "/other", "", 2));
  auto p = *get_package(*store, id);
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.save_dir, "/other");
  // pkg() turned auto_folder on and the call has no argument for it; it is off once a folder has
  // been given.
  EXPECT_FALSE(p.auto_folder);
  EXPECT_EQ(p.comment, "");
  EXPECT_EQ(p.priority, 2);
  // Priority 2 was accepted above and 3 is refused. An unknown id, in contrast, counts as success
  // and touches no row.
  EXPECT_FALSE(update_package(*store, id, std::nullopt, std::nullopt, std::nullopt, 3));
  EXPECT_TRUE(update_package(*store, "nope", "x", std::nullopt, std::nullopt, std::nullopt));
}

TEST(Packages, ExtractChoiceAndPassword) {
  test::TempStore store;
  auto id = *create_package(*store, pkg("one"));
  // The empty choice goes last, after true was stored. Put first, it would pass even if clearing
  // did nothing.
  for (std::optional<bool> v :
       {std::optional<bool>(false), std::optional<bool>(true), std::optional<bool>()}) {
    ASSERT_TRUE(set_package_extract(*store, id, v));
    EXPECT_EQ(*get_package_extract(*store, id), v);
  }
  EXPECT_EQ(*get_package_extract(*store, "nope"), std::nullopt);

  // The bytes 0 and 255 show that the password is kept as raw bytes: text handling could stop at
  // the zero, and 255 is not valid UTF-8.
  std::vector<uint8_t> sealed{0, 1, 2, 255};
  ASSERT_TRUE(set_package_password(*store, id, sealed));
  EXPECT_EQ(*get_package_password(*store, id), sealed);
  ASSERT_TRUE(set_package_password(*store, id, std::nullopt));
  EXPECT_EQ(*get_package_password(*store, id), std::nullopt);
  EXPECT_EQ(*get_package_password(*store, "nope"), std::nullopt);
  // Text in the column must fail the read, or it would be handed on as sealed bytes.
  sql(*store, "UPDATE packages SET password_enc = 'clear'");
  auto text = get_package_password(*store, id);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code(), "db");
}

// The package and the downloads it was made for are one change.
TEST(Packages, CreatedWithItsDownloads) {
  test::TempStore store;
  auto a = test::new_row("a.bin", "https://x.example/a");
  auto b = test::new_row("b.bin", "https://x.example/b");
  // The sort orders run against the order of the arguments, so b coming first proves that the list
  // follows sort_order.
  a.sort_order = 2;
  b.sort_order = 1;
  auto id = create_package_with_downloads(*store, pkg("links", PackageStage::Downloads), {a, b});
  ASSERT_TRUE(id) << id.error().message();
  auto rows = list_package_downloads(*store, *id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, b.id);
  EXPECT_EQ((*rows)[1].package_id, *id);
  // Creating the package also notes the address of each of its two downloads in the history.
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM url_history"), 2);
  EXPECT_TRUE(list_package_downloads(*store, "nope")->empty());

  // A second row that cannot be stored leaves no package and no first row behind.
  auto before =
      test::dump(*store, "SELECT * FROM packages") + test::dump(*store, "SELECT * FROM downloads");
  // c can be stored and goes first, so there is something to undo. A.BIN differs from the stored
  // a.bin by case alone, which is enough for a refusal.
  auto c = test::new_row("c.bin");
  auto clash = test::new_row("A.BIN");
  EXPECT_FALSE(
      create_package_with_downloads(*store, pkg("more", PackageStage::Downloads), {c, clash}));
  EXPECT_EQ(
      test::dump(*store, "SELECT * FROM packages") + test::dump(*store, "SELECT * FROM downloads"),
      before);
}

// A grabber package and its links are one change too: a removal sweeping empty grabber
// packages at any moment never takes a new package from under its links.
TEST(Packages, CreatedWithItsLinks) {
  test::TempStore store;
  // Written by the test and read by the sweeper thread, hence atomic.
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) EXPECT_TRUE(delete_grabber_items(*store, {}, {}));
  });
  constexpr int kPackages = 40;
  for (int i = 0; i < kPackages; ++i) {
    auto id = create_package_with_links(
        *store, pkg("p" + std::to_string(i)),
        {test::grabbed("https://x.example/a", 2), test::grabbed("https://x.example/b", 1)});
    // EXPECT and not ASSERT: an early return would destroy the running thread object before join,
    // and that ends the whole program.
    EXPECT_TRUE(id) << id.error().message();
  }
  // Must come before join, as the sweeper loops until it sees the flag.
  done = true;
  sweeper.join();
  // 40 packages with 2 links each make 80. A package swept between its own insert and that of its
  // links would lower the count.
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM grabbed_links"), 2 * kPackages);
  auto first = *list_packages(*store, PackageStage::Grabber);
  ASSERT_EQ(first.size(), static_cast<size_t>(kPackages));
  auto links = test::links_in(*store, first[0].id);
  ASSERT_EQ(links.size(), 2u);
  // The second argument of grabbed() decides the place: b has 1 and a has 2, so b leads although
  // it was passed last.
  EXPECT_EQ(links[0].url, "https://x.example/b");
  EXPECT_EQ(links[0].created_at, links[1].created_at);

  // A link that cannot be stored leaves no package and no other link behind.
  auto before = test::dump(*store, "SELECT * FROM packages") +
                test::dump(*store, "SELECT * FROM grabbed_links");
  auto dup = test::grabbed("https://x.example/c");
  // Points at a download that does not exist, so this link is refused after the one before it
  // could be stored.
  dup.dup_of_download_id = "nope";
  EXPECT_FALSE(
      create_package_with_links(*store, pkg("more"), {test::grabbed("https://x.example/d"), dup}));
  EXPECT_EQ(test::dump(*store, "SELECT * FROM packages") +
                test::dump(*store, "SELECT * FROM grabbed_links"),
            before);
}

TEST(Packages, VariousFilesNamesFollowTheirCounts) {
  test::TempStore store;
  // Gives a package name, the number of children to add and the name expected after the refresh.
  // "Various files (9)" with 3 children becomes "Various files (3)", and the lower-case spelling
  // is found too and gains its capital. Names without a closed number, or with other words before
  // it, stay as they are.
  struct Case {
    const char* name;
    PackageStage stage;
    int rows;
    const char* expected;
  } cases[] = {
      {"Various files (9)", PackageStage::Grabber, 3, "Various files (3)"},
      {"various files (9)", PackageStage::Grabber, 3, "Various files (3)"},
      {"Various files (9)", PackageStage::Downloads, 2, "Various files (2)"},
      {"Various files", PackageStage::Grabber, 1, "Various files"},
      {"Various files (x", PackageStage::Grabber, 1, "Various files (x"},
      {"My files (4)", PackageStage::Grabber, 1, "My files (4)"},
  };
  std::vector<std::string> ids;
  // Runs on across the cases, so link ids and file names never repeat within the shared store.
  int n = 0;
  for (const auto& c : cases) {
    ids.push_back(*create_package(*store, pkg(c.name, c.stage)));
    for (int i = 0; i < c.rows; ++i, ++n) {
      // Children live in a different table per stage, and the count has to come from the matching
      // one.
      if (c.stage == PackageStage::Grabber) {
        sql(*store,
            "INSERT INTO grabbed_links (id, package_id, url, url_key, name, host, "
            "created_at) VALUES ('l" +
                std::to_string(n) + "', '" + ids.back() + "', 'u', 'u', 'n', 'h', 1)");
      } else {
        auto r = test::new_row("f" + std::to_string(n));
        r.package_id = ids.back();
        test::add(*store, r);
      }
    }
  }
  // One call renames packages of both stages, so it runs once after the rows of all cases are in
  // place.
  ASSERT_TRUE(refresh_various_package_names(*store));
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(get_package(*store, ids[i])->name, cases[i].expected) << cases[i].name;
}

}  // namespace
}  // namespace ovik
