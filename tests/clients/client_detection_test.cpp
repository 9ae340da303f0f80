/*
 * Fills fixture homes with fake programs, application folders and editor extensions, then asks
 * which clients are found there. A test installs its files, turns the home into a search context
 * and passes that with a client id to the detection call. The broadest test takes its ids from the
 * embedded catalog and its program names from the client identity table, so its expectations
 * follow those two. Others pin where the search looks, where it stops and which Codex program
 * wins, and the last ones cover bundle ids, property lists and folder listing.
 */
#include "clients/client_detection.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/embedded_data.hpp"
#include "clients/client_fixture.hpp"
#include "clients/client_identity.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::install_program;
using tessary::testing::write_cline_extension;
using tessary::testing::write_info_plist;

// Returns the ids in catalog order. A failed load is recorded with EXPECT, because ASSERT cannot
// be used in a function that returns a value.
std::vector<std::string> catalog_ids() {
  auto text = catalog::load_client_catalog();
  EXPECT_TRUE(text.ok());
  std::vector<std::string> ids;
  const json catalog = base::parse_json(*text).value();
  for (const auto &entry : catalog) ids.emplace_back(base::json_text_member(entry, "id"));
  return ids;
}

// Answers from the name table alone, without looking at the disk. The test below uses it as the
// expected result, since one program name may belong to several clients.
bool runs(std::string_view id, std::string_view program) {
  const auto names = client_program_names(canonical_client_name(id)).executables;
  return std::find(names.begin(), names.end(), program) != names.end();
}

class ClientDetection : public tessary::testing::TempHome {
 protected:
  // A fresh fixture home of its own per call.
  fs::path fixture_home(const std::string &name) const { return dir("homes/" + name); }
};

TEST_F(ClientDetection, EachCatalogedClientIsFoundByEachOfItsProgramsAndOnlyThoseSharingIt) {
  const auto ids = catalog_ids();
  // Keeps a shortened catalog from passing with little left to check. Adding a client means
  // raising this number.
  ASSERT_EQ(ids.size(), 36u);
  for (const auto &id : ids) {
    const auto programs = client_program_names(canonical_client_name(id)).executables;
    // Without names the inner loop would not run, and the client would go untested unnoticed.
    ASSERT_FALSE(programs.empty()) << id;
    for (std::string_view program : programs) {
      // Each pair of client and program gets its own home, as programs left from earlier rounds
      // would make other clients appear.
      const fs::path home = fixture_home(id + "-" + std::string(program));
      install_program(home / ".local/bin" / program);
      const ClientSearchContext context = client_tool_bin_dirs(home);
      // Asks for the whole catalog and not just the owner, so the test catches a missed client as
      // well as one found through a program that is not its own.
      for (const auto &other : ids)
        EXPECT_EQ(detect_client_installation(context, other), runs(other, program)) << program << " -> " << other;
    }
  }
}

TEST_F(ClientDetection, NothingIsFoundInAnEmptyHomeOrForUnknownIds) {
  // A program unrelated to the clients makes .local/bin exist, so the search has a real folder to
  // look through.
  install_program(fixture_home("empty") / ".local/bin/unrelated");
  const ClientSearchContext context = client_tool_bin_dirs(fixture_home("empty"));
  for (const auto &id : catalog_ids()) EXPECT_FALSE(detect_client_installation(context, id)) << id;
  // A program with the very name asked for is in place, which shows that an id is not simply
  // looked up as a file name.
  install_program(fixture_home("empty") / ".local/bin/api-client");
  EXPECT_FALSE(detect_client_installation(context, "api-client"));
}

TEST_F(ClientDetection, ProgramsCountWhereverInstallersPutThem) {
  // Several rows differ in one point from another: gemini is found with mode 0755 and not with
  // 0644, and qwen.exe is found in app-1.2 but not one folder deeper.
  struct Case {
    const char *id;
    const char *path;  // under the fixture home
    mode_t mode;
    bool found;
  } cases[] = {
      {"gemini-cli", ".local/bin/gemini", 0755, true},
      {"gemini-cli", ".local/bin/gemini", 0644, false},   // not executable
      {"gemini-cli", ".local/bin/gemini/", 0755, false},  // a folder of that name
      {"gemini-cli", ".nvm/versions/node/v22.1.0/bin/gemini", 0755, true},
      {"gemini-cli", ".local/share/fnm/node-versions/v20.0.0/installation/bin/gemini", 0755, true},
      {"claude", ".local/share/claude.exe", 0755, true},  // program in an app root
      {"zed", ".local/share/Zed/zed", 0755, true},        // application folder
      {"zed", ".local/share/Zed/bin/zed", 0750, true},
      {"qwen-code", ".local/share/Qwen Code Desktop/Qwen Code Desktop.exe", 0755, true},
      {"qwen-code", ".local/share/Qwen Code/app-1.2/qwen.exe", 0755, true},  // versioned sub-folder
      {"qwen-code", ".local/share/Qwen Code/app-1.2/Qwen Code.exe", 0755, true},
      {"qwen-code", ".local/share/Qwen Code/app-1.2/deeper/qwen.exe", 0755, false},
      {"cursor", ".local/share/Cursor/cursor", 0755, true},
      {"cursor", ".local/share/Cursor.app/Contents/MacOS/Cursor", 0755, false},  // bundles are not searched
      {"windsurf", ".local/share/windsurf/windsurf", 0755, false},               // folder names are exact
  };
  int n = 0;
  for (const auto &c : cases) {
    // The running number gives each row its own home, so a hit cannot come from another row's
    // files.
    const fs::path home = fixture_home("case" + std::to_string(n++));
    const std::string path = c.path;
    // A path ending in a slash becomes a folder, and the row's mode then goes unused.
    if (path.ends_with("/"))
      fs::create_directories(home / path);
    else
      install_program(home / path, c.mode);
    EXPECT_EQ(detect_client_installation(client_tool_bin_dirs(home), c.id), c.found) << c.id << " " << c.path;
  }
}

TEST_F(ClientDetection, RememberedLocationConfinesTheSearch) {
  const fs::path home = fixture_home("remembered");
  install_program(home / ".local/bin/gemini");
  install_program(home / "elsewhere/bin/codex");
  ClientSearchContext context = client_tool_bin_dirs(home);
  // Shows that the ordinary search finds the program, so the miss below can be put down to the
  // remembered location.
  ASSERT_TRUE(detect_client_installation(context, "gemini-cli"));

  // A remembered place replaces the ordinary search and does not add to it: "wrong" exists but is
  // empty, and the program in .local/bin must not make up for that. For codex the program lies in
  // elsewhere/bin, so the bin folder below a remembered place is searched too.
  context.installation_locations = {{"gemini-cli", (home / "wrong").string()},
                                    {"codex", (home / "elsewhere").string()}};
  fs::create_directories(home / "wrong");
  EXPECT_FALSE(detect_client_installation(context, "gemini-cli"));
  EXPECT_TRUE(detect_client_installation(context, "codex-cli"));  // the alias shares the remembered place
  EXPECT_EQ(detect_codex_installation(context), home / "elsewhere/bin/codex");

  // An empty location still confines the search. Taking it for no location at all would bring back
  // the hit in .local/bin.
  context.installation_locations = {{"gemini-cli", ""}};  // a location the isolation check emptied
  EXPECT_FALSE(detect_client_installation(context, "gemini-cli"));
}

TEST_F(ClientDetection, ApplicationBundlesAreNeverSearched) {
  const fs::path home = fixture_home("bundles");
  const fs::path root = home / ".local/share";
  // Each bundle gets a codex program at two depths and a matching identifier, so any route into a
  // bundle would show up as a hit.
  for (const char *bundle : {"ChatGPT.app", "Codex.app"}) {
    install_program(root / bundle / "Contents/MacOS/App");
    install_program(root / bundle / "Contents/Resources/codex");
    install_program(root / bundle / "Contents/Resources/codex-cli/bin/codex");
    write_info_plist(root / bundle / "Contents/Info.plist", "com.openai.codex");
  }
  const ClientSearchContext context = client_tool_bin_dirs(home);
  EXPECT_FALSE(detect_client_installation(context, "codex"));
  EXPECT_EQ(detect_codex_installation(context), std::nullopt);

  install_program(root / "Codex/bin/codex");  // an application folder counts
  EXPECT_TRUE(detect_client_installation(context, "codex"));
  // The application folder from the step before is still there, so this also fixes the order: a
  // program in .local/bin is returned ahead of it.
  install_program(home / ".local/bin/codex");
  EXPECT_EQ(detect_codex_installation(context), home / ".local/bin/codex");

  // A Windows-style install beside the program comes first of all.
  install_program(home / ".local/bin/ChatGPT.exe");
  // This program lies under resources/codex-cli/bin in the folder that holds ChatGPT.exe, and it
  // is returned ahead of the codex program directly in .local/bin.
  install_program(home / ".local/bin/resources/codex-cli/bin/codex.exe");
  EXPECT_EQ(detect_codex_installation(context), home / ".local/bin/resources/codex-cli/bin/codex.exe");
}

TEST_F(ClientDetection, ClineIsFoundByItsExtensionFolder) {
  struct Case {
    const char *folder;
    bool script;
    bool found;
  } cases[] = {
      {".vscode/extensions/saoudrizwan.claude-dev-3.2.1", true, true},
      {".cursor/extensions/cline.cline-4.0.0", true, true},
      {".vscode/extensions/cline.cline-4.0.0", false, false},   // no extension script
      {".vscode/extensions/someone.cline-4.0.0", true, false},  // another publisher
  };
  int n = 0;
  for (const auto &c : cases) {
    const fs::path home = fixture_home("cline" + std::to_string(n++));
    // The version passed here matches none of the folder names, and the first two rows are still
    // found, so the two need not agree.
    write_cline_extension(home / c.folder, "3.0.0");
    // Taking away dist leaves the folder with its right name, so the row tests that the name alone
    // is not enough.
    if (!c.script) fs::remove_all(home / c.folder / "dist");
    EXPECT_EQ(detect_client_installation(client_tool_bin_dirs(home), "cline"), c.found) << c.folder;
    // An extensions folder under .vscode is no proof that the editor itself is installed.
    EXPECT_FALSE(detect_client_installation(client_tool_bin_dirs(home), "vscode")) << c.folder;
  }
}

TEST_F(ClientDetection, SymlinkedProgramsAndFoldersAreFollowed) {
  const fs::path home = fixture_home("links");
  install_program(home / "store/grok-1.0");
  fs::create_directories(home / ".local/bin");
  // The link carries the program's name while its target is called grok-1.0, so the name is
  // matched on the link and not on the file behind it.
  fs::create_symlink(home / "store/grok-1.0", home / ".local/bin/grok");
  fs::create_symlink(home / "nowhere", home / ".local/bin/crush");  // dangling
  EXPECT_TRUE(detect_client_installation(client_tool_bin_dirs(home), "grok-build"));
  EXPECT_FALSE(detect_client_installation(client_tool_bin_dirs(home), "crush"));
}

// The whole identifier has to match: neither "com." in front nor ".x" behind is accepted. The
// com.openai.codex refused here is the identifier that is_codex_app_bundle accepts in a property
// list.
TEST(ClientBundleIds, DesktopIdentifiersMapToTheirClients) {
  struct Case {
    const char *bundle_id;
    std::optional<std::string> client;
  } cases[] = {
      {"openai.codex", "codex"},
      {"OpenAI.ChatGPT", "codex"},
      {"openai.chatgpt-desktop", "codex"},
      {"Claude", "claude"},
      {"anthropic.claude", "claude"},
      {"com.openai.codex", std::nullopt},
      {"anthropic.claude.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(client_from_bundle_id(c.bundle_id), c.client) << c.bundle_id;
}

TEST_F(ClientDetection, InfoPlistLargerThanTheLimitIsNotRead) {
  const fs::path plist = fixture_home("big") / "Info.plist";
  write_info_plist(plist, "com.openai.codex");
  // The small file is accepted first, so the refusal below can be due to nothing but its size.
  ASSERT_TRUE(is_codex_app_bundle(plist));
  const std::string text = tessary::testing::read_file(plist);
  // The padding makes the file one byte too large: size + (limit - size + 1) = limit + 1. The
  // blanks follow the document, so its content stays as accepted above.
  tessary::testing::write_file(plist, text + std::string(kInfoPlistLimitBytes - text.size() + 1, ' '));
  EXPECT_FALSE(is_codex_app_bundle(plist));
  fs::remove(plist);
  // A folder in the file's place has to give a plain false as well. The file is removed first
  // because a folder cannot be created over it.
  fs::create_directories(plist);
  EXPECT_FALSE(is_codex_app_bundle(plist));
}

TEST_F(ClientDetection, SubdirectoryListingStopsAtTheLimit) {
  const fs::path parent = fixture_home("many");
  for (int i = 0; i < 10; ++i) fs::create_directories(parent / ("d" + std::to_string(i)));
  // The plain file must not be listed: with room for 100 entries the result is still the ten
  // folders.
  tessary::testing::write_file(parent / "file", "x");
  EXPECT_EQ(list_subdirectories(parent, 100).size(), 10u);
  // This is an upper bound, and which folders come back is left open, since the order of directory
  // iteration is unspecified.
  EXPECT_LE(list_subdirectories(parent, 4).size(), 4u);
  // A missing parent gives an empty list and no exception.
  EXPECT_TRUE(list_subdirectories(parent / "missing", 100).empty());
}

}  // namespace
}  // namespace tessary::clients
