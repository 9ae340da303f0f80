/*
 * Checks whether a detected client is recent enough to have its models configured. Each scenario
 * lays out programs, VS Code folders or extension folders in a fixture home, builds a search
 * context from that home, and then asks client_supports_model_config. Detection is asserted
 * separately in the tables, because a client may be found and still be unsupported. VS Code and
 * Cline are judged by their manifests, while the other ids tried here qualify without an
 * installation.
 */
#include "clients/client_model_support.hpp"

#include <gtest/gtest.h>

#include "clients/client_detection.hpp"
#include "clients/client_fixture.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using tessary::testing::install_program;
using tessary::testing::write_cline_extension;
using tessary::testing::write_file;
using tessary::testing::write_vscode_install;

class ClientModelSupport : public tessary::testing::TempHome {
 protected:
  // Distinct names keep rows apart: an installation left by an earlier row would otherwise be
  // found by a later one.
  fs::path fixture_home(const std::string &name) const { return dir("homes/" + name); }
};

// Version parts compare as numbers, so 1.99.0 is older than 1.122 although "99" sorts after "122"
// as text. A missing patch part is accepted; a letter in a part or a leading "v" is not.
TEST_F(ClientModelSupport, VscodeNeedsVersion1Point122) {
  struct Case {
    const char *folder;  // under ~/.local/share
    const char *version;
    const char *application;
    bool supported;
  } cases[] = {
      {"code", "1.121.9", "code", false},
      {"code", "1.122.0", "code", true},
      {"code", "1.122", "code", true},
      {"code", "2.0.0", "code", true},
      {"code", "1.99.0", "code", false},
      {"code", "1.x.0", "code", false},
      {"code", "v1.200.0", "code", false},
      {"code", "1.122.0", "code-insiders", false},  // not the stable product
      {"VSCode-linux-x64", "1.122.0", "code", true},
      {"visual-studio-code", "1.130.1", "code", true},
      {"Microsoft VS Code/0123abcd", "1.122.0", "code", true},  // a version-hash folder
      {"Microsoft VS Code/0123abcz", "1.122.0", "code", false},
      {"Microsoft VS Code/0123abc", "1.122.0", "code", false},  // too short for a hash
      {"Other Editor", "1.122.0", "code", false},
  };
  int n = 0;
  for (const auto &c : cases) {
    const fs::path home = fixture_home("vscode" + std::to_string(n++));
    // The program in ~/.local/bin keeps detection true even for folders that are not recognised,
    // so the support result depends on the install folder alone.
    install_program(home / ".local/bin/code");
    write_vscode_install(home / ".local/share" / c.folder, c.version, c.application);
    const ClientSearchContext context = client_tool_bin_dirs(home);
    EXPECT_TRUE(detect_client_installation(context, "vscode")) << c.folder;
    EXPECT_EQ(client_supports_model_config(context, "vscode"), c.supported) << c.folder << " " << c.version;
  }
}

// package.json stays at 1.122.0 throughout, so each change of result comes from product.json.
TEST_F(ClientModelSupport, VscodeProductMustNameItselfCode) {
  const fs::path install = fixture_home("product") / ".local/share/code";
  write_vscode_install(install, "1.122.0");
  const ClientSearchContext context = client_tool_bin_dirs(fixture_home("product"));
  ASSERT_TRUE(client_supports_model_config(context, "vscode"));
  for (const char *product : {R"({"applicationName":"code","nameShort":"Visual Studio Code"})",
                              R"({"applicationName":"code","nameShort":"VSCodium"})", R"(["code"])", "not json"}) {
    write_file(install / "resources/app/product.json", product);
    // The expected value is worked out from the row's text: it is true just for the product whose
    // short name is "Visual Studio Code". The VSCodium name, the array and the unparseable text
    // give false.
    EXPECT_EQ(client_supports_model_config(context, "vscode"),
              std::string_view(product).find("Visual Studio Code") != std::string_view::npos)
        << product;
  }
}

// Detection goes by the folder name, support by the manifest inside it: a cline.cline-4.0.0 folder
// whose package.json names another extension is found but not supported. The major version is read
// as a whole number, so 12 passes the minimum of 4.
TEST_F(ClientModelSupport, ClineExtensionThreeIsDetectedButUnsupported) {
  struct Case {
    const char *folder;
    const char *name;
    const char *version;
    bool supported;
  } cases[] = {
      {"cline.cline-3.9.2", "cline", "3.9.2", false},
      {"cline.cline-4.0.0", "cline", "4.0.0", true},
      {"saoudrizwan.claude-dev-12.1.0", "claude-dev", "12.1.0", true},
      {"cline.cline-4.0.0", "other-extension", "4.0.0", false},
      {"cline.cline-4.0.0", "cline", "four", false},
  };
  int n = 0;
  for (const auto &c : cases) {
    const fs::path home = fixture_home("cline" + std::to_string(n++));
    write_cline_extension(home / ".vscode/extensions" / c.folder, c.version, c.name);
    const ClientSearchContext context = client_tool_bin_dirs(home);
    EXPECT_TRUE(detect_client_installation(context, "cline")) << c.folder;
    EXPECT_EQ(client_supports_model_config(context, "cline"), c.supported) << c.folder << " " << c.version;
  }
}

TEST_F(ClientModelSupport, ClineProgramSupportsModelsWhateverTheExtension) {
  const fs::path home = fixture_home("cline-cli");
  write_cline_extension(home / ".vscode/extensions/cline.cline-3.0.0", "3.0.0", "cline");
  const ClientSearchContext context = client_tool_bin_dirs(home);
  ASSERT_FALSE(client_supports_model_config(context, "cline"));
  // The context was built before this program existed and is used again unchanged, so the search
  // must look at the disk on each call rather than keep earlier results.
  install_program(home / ".npm-global/bin/cline.cmd");
  EXPECT_TRUE(client_supports_model_config(context, "cline"));
}

TEST_F(ClientModelSupport, RememberedLocationDecidesTheVersionToo) {
  const fs::path home = fixture_home("remembered");
  write_vscode_install(home / ".local/share/code", "1.122.0");
  write_vscode_install(home / "old-code", "1.100.0");
  ClientSearchContext context = client_tool_bin_dirs(home);
  ASSERT_TRUE(client_supports_model_config(context, "vscode"));
  // The remembered folder with 1.100.0 wins over the default one with 1.122.0; there is no falling
  // back to a newer installation elsewhere.
  context.installation_locations = {{"vscode", (home / "old-code").string()}};
  EXPECT_FALSE(client_supports_model_config(context, "vscode"));
}

TEST_F(ClientModelSupport, OtherClientsAlwaysQualify) {
  // An empty context has nowhere to search, so clients with a version rule fail while the others
  // pass without being looked for.
  const ClientSearchContext nothing;
  for (const char *id : {"gemini-cli", "codex", "claude-code", "api-client"})
    EXPECT_TRUE(client_supports_model_config(nothing, id)) << id;
  EXPECT_FALSE(client_supports_model_config(nothing, "vscode"));
  EXPECT_FALSE(client_supports_model_config(nothing, "cline"));
}

}  // namespace
}  // namespace tessary::clients
