// Links whose host is "." or ".." (also percent-encoded) through every intake of the grabber, each
// by its real entry point: a paste, the browser's links over the pipe, a page scan, a watched
// folder and the phone. Such a link never becomes a grabbed link, and whatever a packager
// rule's folder template fills in, every package's folder stays inside the download folder or
// inside the folder the person wrote in the template.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands/scan.hpp"
#include "app/link_sources.hpp"
#include "app/remote_requests.hpp"
#include "bridge/requests.hpp"
#include "downloads_fixture.hpp"
#include "grabber/rules_store.hpp"
#include "grabber/watch.hpp"
#include "store/categories.hpp"
#include "store/grabber.hpp"
#include "store/packages.hpp"
#include "store/watch_folders.hpp"

namespace ovik::app::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Hosts that name no server and, as a folder name, climb.
const char* const kHostileHosts[] = {"..", "%2e%2e", ".", "%2E", "%2e%2E.", "..."};

// Folder templates of a packager rule that takes every link; "/abs" stands for a folder the
// person chose (made absolute under the test's folder).
const char* const kTemplates[] = {"{host}", "{host}/{host}/sorted", "{base}/{host}", "ABS/{host}",
                                  "{ext}/{host}"};

enum class Intake { Paste, Pipe, PageScan, WatchedFolder, Phone };
const Intake kIntakes[] = {Intake::Paste, Intake::Pipe, Intake::PageScan, Intake::WatchedFolder,
                           Intake::Phone};
const char* intake_name(Intake i) {
  switch (i) {
    case Intake::Paste:
      return "paste";
    case Intake::Pipe:
      return "pipe";
    case Intake::PageScan:
      return "page scan";
    case Intake::WatchedFolder:
      return "watched folder";
    case Intake::Phone:
      return "phone";
  }
  return "";
}

bool inside(const fs::path& folder, const fs::path& root) {
  const fs::path rel =
      fs::path(folder).lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

class HostileHosts : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    auto categories = list_categories(*store.db);
    ASSERT_TRUE(categories);
    root = store.dir / "downloads";
    chosen = store.dir / "chosen";
    // Every category's folder lies in one download folder, as in the application.
    for (const auto& c : *categories)
      ASSERT_TRUE(update_category(*store.db, c.id, c.name, c.file_types, (root / c.name).string()))
          << c.name;
    inbox = folder("inbox");
    ASSERT_TRUE(add_watch_folder(*store.db, inbox.string()));
  }

  void packager_rule(const std::string& tmpl) {
    std::string filled = tmpl;
    if (filled.starts_with("ABS")) filled.replace(0, 3, chosen.string());
    Rule r;
    r.kind = RuleKind::Packager;
    r.name = "every link";
    r.conditions = {{ovik::Field::Url, Op::Contains, "/"}};
    r.actions.folder = filled;
    ASSERT_TRUE(save_rule(*store.db, r));
  }

  // Hands the links to one intake as that source would.
  void send(Intake intake, const std::vector<std::string>& links) {
    std::string text;
    for (const auto& l : links) text += l + "\n";
    switch (intake) {
      case Intake::Paste:
        call("grabber_add_text", {{"input", {{"text", text}}}});
        break;
      case Intake::Pipe: {
        bridge::LinksMsg msg;
        for (const auto& l : links) msg.links.push_back(bridge::LinkItem{l});
        // The page puts what the browser sent into the grabber.
        const size_t before = sink.count("links:incoming");
        (void)bridge::handle_pipe_request(bridge::Request{msg}, bridge::BridgeHooks{}, engine);
        std::string offered;
        if (sink.count("links:incoming") > before)
          for (auto& [name, payload] : sink.events())
            if (name == "links:incoming") {
              offered.clear();
              for (auto& l : payload["links"]) offered += l["url"].get<std::string>() + "\n";
            }
        if (!offered.empty()) call("grabber_add_text", {{"input", {{"text", offered}}}});
        break;
      }
      case Intake::PageScan: {
        std::string html = "<title>../../up</title>";
        for (const auto& l : links) html += "<a href=\"" + l + "\">x</a>";
        ovik::test::Resource page;
        page.body = html;
        page.content_type = "text/html";
        server.serve("/page", page);
        call("grabber_scan_page", {{"url", server.url("/page")}});
        break;
      }
      case Intake::WatchedFolder: {
        FolderWatcher watcher(*store.db, sink, grabber_intake(engine));
        std::ofstream(inbox / "..\n\u202e..txt") << text;
        watcher.look();
        watcher.look();
        break;
      }
      case Intake::Phone: {
        remote::RemoteShared shared;
        json req = {{"op", "add_links"}, {"text", text}};
        (void)handle_remote_request(engine, shared,
                                    remote::PeerRequest{"peer", "device", "add_links", req});
        break;
      }
    }
  }

  fs::path root, chosen, inbox;
  ovik::test::HttpServer server;
};

TEST_F(HostileHosts, NoIntakeTakesADotHostAndNoFolderLeavesItsRoot) {
  for (const char* tmpl : kTemplates) {
    for (const char* host : kHostileHosts) {
      for (Intake intake : kIntakes) {
        SCOPED_TRACE(std::string(tmpl) + " | " + host + " | " + intake_name(intake));
        ASSERT_TRUE(store.db->with([](Conn& c) {
          return c.exec("DELETE FROM rules; DELETE FROM grabbed_links; DELETE FROM packages");
        }));
        packager_rule(tmpl);
        const std::string good = "http://good.test/keep.zip";
        send(intake, {std::string("http://") + host + "/a.zip", good});

        auto links = list_grabbed_links(*store.db);
        ASSERT_TRUE(links);
        ASSERT_EQ(links->size(), 1u);
        EXPECT_EQ((*links)[0].url, good);
        auto packages = list_packages(*store.db, PackageStage::Grabber);
        ASSERT_TRUE(packages);
        for (const auto& p : *packages) {
          EXPECT_TRUE(inside(p.save_dir, root) || inside(p.save_dir, chosen)) << p.save_dir;
          EXPECT_EQ(p.name.find('\n'), std::string::npos) << p.name;
          EXPECT_EQ(p.name.find("\u202e"), std::string::npos) << p.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ovik::app::test
