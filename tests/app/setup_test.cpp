#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace ovik::app {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ovik-setup-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Setup, FoldersFromTheEnvironmentOrTheDesktop) {
  TempDir t;
  const fs::path home = t.path / "home";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";

  struct Case {
    std::map<std::string, std::string> env;
    fs::path data;
    fs::path downloads;
  } cases[] = {
      {{{"HOME", home},
        {"DOWNLOADER_DATA_DIR", (t.path / "a/b/c").string()},
        {"DOWNLOADER_DOWNLOADS_DIR", (t.path / "not/there").string()}},
       t.path / "a/b/c",
       t.path / "not/there"},
      {{{"HOME", home}}, home / ".local/share/com.brunlax.desktop", home / "Fetched"},
      {{{"HOME", home},
        {"XDG_DATA_HOME", (t.path / "xdg").string()},
        {"XDG_CONFIG_HOME", (t.path / "nocfg").string()}},
       t.path / "xdg/com.brunlax.desktop",
       home / "Downloads"},
      {{{"HOME", home}, {"XDG_DATA_HOME", "relative/ignored"}},
       home / ".local/share/com.brunlax.desktop",
       home / "Fetched"},
  };
  for (const auto& c : cases) {
    auto p = settle_startup_paths(env_of(c.env));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->data_dir, c.data);
    EXPECT_EQ(p->download_root, c.downloads);
    EXPECT_TRUE(fs::is_directory(c.data)) << "data folder is created with its parents";
    EXPECT_FALSE(fs::exists(c.downloads) && c.downloads.filename() == "there")
        << "the download root is not created";
  }
}

TEST(Setup, DataFolderThatCannotBeCreatedStopsStartUp) {
  TempDir t;
  std::ofstream(t.path / "file") << "x";
  auto p = settle_startup_paths(env_of({{"DOWNLOADER_DATA_DIR", (t.path / "file/sub").string()},
                                        {"DOWNLOADER_DOWNLOADS_DIR", t.path.string()}}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), "io");
}

TEST(Setup, RegistrationIsSkippedWhenTheSwitchIsPresentAtAll) {
  EXPECT_TRUE(should_register_browser_host(env_of({})));
  EXPECT_FALSE(should_register_browser_host(env_of({{"DOWNLOADER_NO_REGISTER", ""}})));
  EXPECT_FALSE(should_register_browser_host(env_of({{"DOWNLOADER_NO_REGISTER", "0"}})));
}

}  // namespace
}  // namespace ovik::app
