/*
 * Checks where installed clients are looked for. Search contexts are built from an environment,
 * from an isolated test home or from a folder the user chose, and the tests compare their folder
 * lists, including the order. The last test covers locations remembered in the settings, which are
 * read into a map from client id to path.
 */
#include "clients/client_search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/client_detection.hpp"
#include "clients/client_fixture.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::install_program;

class ClientSearch : public tessary::testing::TempHome {};

TEST_F(ClientSearch, MachineSearchPutsTheHomeFirstThenPathThenTheSystem) {
  const fs::path user_home = dir("user");
  // The relative PATH entry has to be dropped, which the loop at the end of the test checks.
  const platform::Environment env{{"HOME", user_home.string()}, {"PATH", "/custom/bin:relative"}};
  const ClientSearchContext context = client_search_roots(env);
  ASSERT_GT(context.exec_dirs.size(), 18u);
  EXPECT_EQ(context.exec_dirs.front(), user_home / ".local/bin");
  // Iterators into the same vector are compared as positions. This PATH does not name /usr/bin, so
  // the test shows that PATH entries come before the system folders.
  const auto custom = std::find(context.exec_dirs.begin(), context.exec_dirs.end(), fs::path("/custom/bin"));
  const auto usr_bin = std::find(context.exec_dirs.begin(), context.exec_dirs.end(), fs::path("/usr/bin"));
  ASSERT_NE(custom, context.exec_dirs.end());
  EXPECT_LT(custom, usr_bin);
  EXPECT_EQ(context.app_roots.front(), user_home / ".local/share");
  EXPECT_EQ(context.extension_dirs.size(), 4u);
  EXPECT_TRUE(context.installation_locations.empty());
  for (const auto &path : context.exec_dirs) EXPECT_TRUE(path.is_absolute()) << path;
}

TEST_F(ClientSearch, IsolatedRunSearchesTheTestHomeAlone) {
  const fs::path test_home = dir("pilot/installations");
  install_program(test_home / ".local/bin/droid");
  // These values all point outside the test home, and none of them may add a folder. The
  // remembered location for zed is different: it is passed on as given.
  const platform::Environment env{{"HOME", home().string()}, {"PATH", "/usr/bin"}, {"NVM_DIR", "/nvm"}};
  const ClientSearchContext context = client_search_context(env, test_home, {{"zed", "/x"}});
  for (const auto &path : context.exec_dirs) EXPECT_TRUE(path.string().starts_with(test_home.string())) << path;
  for (const auto &path : context.app_roots) EXPECT_TRUE(path.string().starts_with(test_home.string())) << path;
  EXPECT_EQ(context.installation_locations.at("zed"), "/x");
  EXPECT_TRUE(detect_client_installation(context, "droid"));
}

// A folder ending in .app also adds its parent as an application root, while the plain Apps folder
// yields one root. Relative, missing and empty paths yield no folders to search.
TEST_F(ClientSearch, ChosenDirectoryIsSearchedWithItsBinAndBesideABundle) {
  const fs::path bundle = dir("Apps/Thing.app");
  const ClientSearchContext context = installation_search_roots(bundle);
  EXPECT_EQ(context.exec_dirs, (std::vector<fs::path>{bundle, bundle / "bin"}));
  EXPECT_EQ(context.app_roots, (std::vector<fs::path>{bundle, home() / "Apps"}));
  EXPECT_TRUE(installation_search_roots(dir("Apps")).app_roots.size() == 1);
  for (const fs::path &path : {fs::path("Apps"), home() / "missing", fs::path()})
    EXPECT_TRUE(installation_search_roots(path).exec_dirs.empty()) << path;
}

TEST_F(ClientSearch, RememberedLocationsOutsideTheIsolationRootBecomeEmpty) {
  const fs::path root = dir("pilot");
  dir("pilot/apps/zed");
  dir("outside");
  fs::create_symlink(home() / "outside", root / "link-out");
  fs::create_symlink(root, home() / "root-link");
  store::Settings settings;
  // What counts is where a path leads, not how it is spelled: link-out lies under the root but
  // leads outside and becomes empty, while root-link lies outside but leads in and keeps its
  // spelling. Rejected entries stay in the map with an empty text.
  settings.extras["clientInstallationLocations"] = json{
      {"zed", (root / "apps/zed").string()},
      {"crush", (home() / "outside").string()},
      {"goose", (root / "link-out").string()},
      {"pi", (root / "missing").string()},
      {"droid", 42},
      {"qoder", (home() / "root-link/apps/zed").string()},
  };
  const auto isolated = read_client_installation_locations(settings, root);
  const std::map<std::string, std::string> expected{{"crush", ""},
                                                    {"droid", ""},
                                                    {"goose", ""},
                                                    {"pi", ""},
                                                    {"qoder", (home() / "root-link/apps/zed").string()},
                                                    {"zed", (root / "apps/zed").string()}};
  EXPECT_EQ(isolated, expected);

  // Without an isolation root the outside folder is accepted, but a value that is not a string
  // still becomes empty.
  const auto plain = read_client_installation_locations(settings, std::nullopt);
  EXPECT_EQ(plain.at("crush"), (home() / "outside").string());
  EXPECT_EQ(plain.at("droid"), "");

  settings.extras["clientInstallationLocations"] = json::array({"zed"});
  EXPECT_TRUE(read_client_installation_locations(settings, root).empty());
  settings.extras.clear();
  EXPECT_TRUE(read_client_installation_locations(settings, root).empty());
}

}  // namespace
}  // namespace tessary::clients
