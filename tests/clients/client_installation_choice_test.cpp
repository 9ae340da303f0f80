/*
 * Builds installation folders in a temporary home and checks which of them
 * select_client_installation accepts for a client id. The catalog text decides first whether the
 * client can be managed, then the path must be a usable directory, then it must hold the client's
 * program, and for VS Code the version must be new enough. An optional isolation root further
 * limits where the folder may lie. Success yields the resolved path, failure a message meant for
 * the user, so the exact texts are part of what is pinned.
 */
#include "clients/client_installation_choice.hpp"

#include <gtest/gtest.h>

#include "catalog/embedded_data.hpp"
#include "clients/client_fixture.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using tessary::testing::install_program;
using tessary::testing::write_file;
using tessary::testing::write_vscode_install;

class ClientInstallationChoice : public tessary::testing::TempHome {
 protected:
  std::string catalog() const { return std::string(catalog::load_client_catalog().value()); }
  // Without an isolation root the choice is not limited to a directory; tests of isolated runs
  // pass one explicitly.
  Result<fs::path> choose(std::string_view id, const fs::path &path,
                          const std::optional<fs::path> &isolation_root = std::nullopt) const {
    return select_client_installation(catalog(), isolation_root, id, path.string());
  }
};

// "codex-cli" is accepted through the entry for "codex", and the answer is the symlink's target
// rather than the link the user picked.
TEST_F(ClientInstallationChoice, AliasIsCheckedAgainstItsCatalogEntryAndAnswersTheCanonicalPath) {
  install_program(dir("apps/codex") / "bin/codex");
  fs::create_symlink(home() / "apps/codex", home() / "codex-link");
  auto chosen = choose("codex-cli", home() / "codex-link");
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(*chosen, home() / "apps/codex");
  ASSERT_TRUE(choose("codex", home() / "apps/./codex").ok());
}

// The rows follow the order of the checks. Cursor is refused although its folder holds its
// program, so the catalog's answer comes before the path is judged. An existing folder without the
// right program gets a different message from a path that is no usable directory.
TEST_F(ClientInstallationChoice, RefusalsComeInTheirOrder) {
  install_program(dir("apps/cursor") / "cursor");
  install_program(dir("apps/gemini") / "gemini");
  write_file(home() / "plain-file", "x");
  dir("apps/empty");
  install_program(dir("apps/code") / "bin/code");
  write_vscode_install(home() / "apps/code", "1.121.9");
  struct Case {
    const char *id;
    std::string path;
    const char *message;
  } cases[] = {
      {"cursor", (home() / "apps/cursor").string(), "暂不支持此客户端的模型配置"},
      {"cursor-cli", (home() / "apps/cursor").string(), "暂不支持此客户端的模型配置"},
      {"api-client", (home() / "apps/gemini").string(), "暂不支持此客户端的模型配置"},
      {"Gemini-CLI", (home() / "apps/gemini").string(), "暂不支持此客户端的模型配置"},
      {"gemini-cli", "", "请选择客户端的安装目录"},
      {"gemini-cli", "apps/gemini", "请选择客户端的安装目录"},
      {"gemini-cli", (home() / "plain-file").string(), "请选择客户端的安装目录"},
      {"gemini-cli", (home() / "missing").string(), "请选择客户端的安装目录"},
      {"gemini-cli", (home() / "apps/empty").string(), "所选位置未找到对应客户端，请选择其安装目录"},
      {"gemini-cli", (home() / "apps/cursor").string(), "所选位置未找到对应客户端，请选择其安装目录"},
      {"vscode", (home() / "apps/code").string(), "所选客户端版本不支持模型配置，请更新后重试"},
  };
  for (const auto &c : cases) {
    // Called directly so that the empty and relative strings reach the function exactly as
    // written.
    auto chosen = select_client_installation(catalog(), std::nullopt, c.id, c.path);
    ASSERT_FALSE(chosen.ok()) << c.id << " " << c.path;
    EXPECT_EQ(chosen.error(), c.message) << c.id << " " << c.path;
  }
  // Raising the version in the same folder from 1.121.9 to 1.122.0 is enough to turn the refusal
  // into acceptance.
  write_vscode_install(home() / "apps/code", "1.122.0");
  EXPECT_TRUE(choose("vscode", home() / "apps/code").ok());
}

TEST_F(ClientInstallationChoice, CatalogThatIsNotAListRefusesEveryClient) {
  install_program(dir("apps/gemini") / "gemini");
  const std::string path = (home() / "apps/gemini").string();
  auto broken = select_client_installation("[{", std::nullopt, "gemini-cli", path);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error(), "暂不支持此客户端的模型配置");  // the parser's own message
  // All three texts parse, yet none enables the client: an object is not a list, the string "true"
  // is not a boolean, and of two entries with one id the first decides.
  for (const char *text :
       {R"({"id":"gemini-cli"})", R"([{"id":"gemini-cli","modelManagement":"true"}])",
        R"([{"id":"gemini-cli","modelManagement":false},{"id":"gemini-cli","modelManagement":true}])"}) {
    auto chosen = select_client_installation(text, std::nullopt, "gemini-cli", path);
    ASSERT_FALSE(chosen.ok()) << text;
    EXPECT_EQ(chosen.error(), "暂不支持此客户端的模型配置") << text;
  }
  EXPECT_TRUE(
      select_client_installation(R"([{"id":"gemini-cli","modelManagement":true}])", std::nullopt, "gemini-cli", path)
          .ok());
}

TEST_F(ClientInstallationChoice, IsolatedRunAcceptsOnlyPlacesInsideTheRoot) {
  const fs::path root = dir("pilot");
  install_program(dir("pilot/apps/gemini") / "gemini");
  install_program(dir("outside/gemini") / "gemini");
  fs::create_symlink(home() / "outside/gemini", root / "escape");
  EXPECT_TRUE(choose("gemini-cli", root / "apps/gemini", root).ok());
  // The paths are compared after resolution: `escape` is a link inside the root that leads out,
  // and "apps/../../outside/gemini" climbs from pilot to the home before going down again.
  for (const fs::path &path : {root / "escape", home() / "outside/gemini", root / "apps/../../outside/gemini"}) {
    auto chosen = choose("gemini-cli", path, root);
    ASSERT_FALSE(chosen.ok()) << path;
    EXPECT_EQ(chosen.error(), "隔离验证只允许选择本次测试目录中的安装位置") << path;
  }
  // A root that cannot be resolved gives the system's error instead of dropping the restriction.
  auto gone = choose("gemini-cli", root / "apps/gemini", home() / "no-such-root");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("os error"), std::string::npos) << gone.error();
}

}  // namespace
}  // namespace tessary::clients
