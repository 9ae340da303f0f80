/*
 * Checks the rules for configuring clients: which model names and client ids are accepted, which
 * paths may be used, how unreadable files are reported, and how assignments in a dotenv text are
 * found and replaced. The name, id and dotenv tests work on strings, while the path and reading
 * tests create real files, links and a pipe under a temporary home. One test ties the list of
 * configurable ids to the embedded client catalog, so the two have to change together.
 */
#include "clients/client_config_rules.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/embedded_data.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/client_identity.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/formats/dotenv_lines.hpp"
#include "store/state_files.hpp"
#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

// Names are judged without trimming, so " padded " passes, but a name made up of blanks fails, and
// U+3000 and U+00A0 count as blanks too. 256 letters pass and 257 fail. Control characters are
// refused beyond ASCII as well, such as U+0085, and so is invalid UTF-8. Dollar and backtick are
// refused for crush, while opencode accepts both, so the client id takes part in the decision.
TEST(ClientConfigRules, ModelNamesAreCheckedAsTyped) {
  const struct {
    const char *client;
    std::string model;
    bool accepted;
  } cases[] = {
      {"opencode", "anthropic/claude-sonnet-4-5", true},
      {"opencode", " padded ", true},
      {"opencode", std::string(256, 'm'), true},
      {"opencode", std::string(257, 'm'), false},
      {"opencode", "", false},
      {"opencode", "  \t ", false},
      {"opencode", "\u3000\u00a0", false},
      {"opencode", "tab\there", false},
      {"opencode", "del\x7f", false},
      {"opencode", "c1\u0085control", false},
      {"opencode", "\u00e9\u00a0ok", true},
      {"opencode", "bad\xff", false},
      {"opencode", "cost$`", true},
      {"crush", "cost$", false},
      {"crush", "back`tick", false},
      {"crush", "plain-model", true},
  };
  for (const auto &c : cases) {
    Status status = validate_client_model_name(c.client, c.model);
    EXPECT_EQ(status.ok(), c.accepted) << c.client << " " << c.model;
    if (!status.ok()) {
      EXPECT_EQ(status.error(), kInvalidModelName);
    }
  }
}

// Ids are matched exactly: capital letters, a trailing space and the empty id are all turned down,
// and so are known clients that are not on the list.
TEST(ClientConfigRules, ConfigurableClientsAreTheFixedListWithoutQoder) {
  for (const char *id : {"opencode", "gemini-cli", "qwen-code", "pi", "mimo-code", "crush", "droid", "codebuddy-code",
                         "workbuddy", "deepseek-harness", "cline", "vscode", "kimi-code", "grok-build"}) {
    EXPECT_TRUE(is_configurable_client(id)) << id;
  }
  for (const char *id : {"qoder", "codex", "claude", "", "OPENCODE", "opencode "}) {
    EXPECT_FALSE(is_configurable_client(id)) << id;
  }
}

// Every configurable client is a catalogued client, under its own id (not an alias),
// that the catalog marks for model management.
TEST(ClientConfigRules, ConfigurableClientsAreCataloguedForModelManagement) {
  auto text = catalog::load_client_catalog();
  ASSERT_TRUE(text.ok()) << text.error();
  const auto catalog = base::try_parse_json(*text);
  ASSERT_TRUE(catalog && catalog->is_array());
  int configurable = 0;
  for (const auto &entry : *catalog) {
    const std::string_view id = base::json_text_member(entry, "id");
    // The check runs one way: a client may be marked for model management in the catalog without
    // being configurable.
    if (!is_configurable_client(id)) continue;
    ++configurable;
    EXPECT_EQ(canonical_client_name(id), id);
    // Pointer and type are tested before get<bool>, which throws on a value that is not a boolean,
    // so a missing or mistyped member becomes an ordinary test failure.
    const auto *managed = base::json_member(entry, "modelManagement");
    EXPECT_TRUE(managed && managed->is_boolean() && managed->get<bool>()) << id;
  }
  // The loop walks the catalog and cannot notice a configurable id that the catalog lacks. The
  // count closes that gap: 14 is the length of the list in the test above.
  EXPECT_EQ(configurable, 14);
}

class SymlinkedConfigPath : public testing::TempHome {};

TEST_F(SymlinkedConfigPath, ALinkAnywhereOnThePathIsRefused) {
  const auto real = dir("real");
  testing::write_file(real / "conf" / "settings.json", "{}");
  // One link replaces a folder and the next the file itself, so a link is tried in the middle of a
  // path and at its end.
  std::filesystem::create_symlink(real / "conf", home() / "linked-dir");
  std::filesystem::create_symlink(real / "conf" / "settings.json", real / "file-link.json");

  EXPECT_TRUE(refuse_symlinked_config_path(real / "conf" / "settings.json").ok());
  // Folders that do not exist yet are no reason to refuse, but in the last path below a missing
  // folder follows a link, and the link must still be noticed.
  EXPECT_TRUE(refuse_symlinked_config_path(real / "not-yet" / "settings.json").ok());
  for (const auto &path : {home() / "linked-dir" / "settings.json", real / "file-link.json",
                           home() / "linked-dir" / "missing" / "x.json"}) {
    Status status = refuse_symlinked_config_path(path);
    ASSERT_FALSE(status.ok()) << path;
    EXPECT_EQ(status.error(), kConfigPathSymlinked);
  }
}

// A client file that cannot be read is refused naming it, with the reader's reason;
// Codex's and Claude Code's readers say so too, never the system's bare text.
TEST_F(SymlinkedConfigPath, UnreadableClientFileIsNamedWithTheReason) {
  const auto codex_home = dir("codex");
  const auto claude = dir("claude") / "settings.json";
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the content is refused even though the file
  // opens normally.
  const std::string not_text("model = \"\xff\xfe\"\n", 14);
  struct Case {
    const char *name;
    std::filesystem::path file;
    std::function<void(const std::filesystem::path &)> spoil;
  };
  // The pipe exists and has ordinary permissions but is not a regular file. Opening one for
  // reading blocks by default until a writer appears.
  const Case cases[] = {
      {"not UTF-8", codex_home / "config.toml", [&](const auto &path) { testing::write_file(path, not_text); }},
      {"a pipe", claude, [](const auto &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(c.file);
    // The lower reader is asked first, so the expected message is built from its own reason and
    // the test pins just the wording around it.
    auto raw = store::read_state_file(c.file);
    ASSERT_FALSE(raw.ok());
    const std::string named = kClientFileUnreadablePrefix + c.file.string() + "（" + raw.error() + "）";
    auto read = read_client_config_file(c.file);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), named);
    // The client's own reader must give the same message. Codex's takes the home folder and finds
    // config.toml in it by itself.
    if (c.file == claude) {
      EXPECT_EQ(read_client_settings_text(c.file).error(), named);
    } else {
      EXPECT_EQ(read_codex_config_document(codex_home).error(), named);
    }
  }
  // An absent file is a success with no value, which keeps it apart from an unreadable one.
  auto missing = read_client_config_file(dir("none") / "settings.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(DotenvLines, AssignmentsAreFoundOnTrimmedLines) {
  const std::string text = "# keys\nOPENAI_API_KEY=sk-1\n  OPENAI_API_KEY=spaced\nOPENAI_API_KEY_2=x\n";
  // The indented third line counts as a second assignment. OPENAI_API_KEY_2 does not, because the
  // key must be followed directly by the equals sign. Doubles of A go unnoticed when B is asked
  // for.
  Status duplicate = count_duplicate_env_lines(text, "OPENAI_API_KEY");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), kEnvLineDuplicate);
  EXPECT_TRUE(count_duplicate_env_lines("A=1\n\tA=2\n", "B").ok());
  EXPECT_FALSE(count_duplicate_env_lines("A=1\n\tA=2\n", "A").ok());

  // Of two assignments the first is read, so the result is sk-1 and not spaced.
  EXPECT_EQ(env_get_value(text, "OPENAI_API_KEY"), "sk-1");
  EXPECT_EQ(env_get_value(text, "OPENAI_API_KEY_2"), "x");
  // Outer blanks and the carriage return are dropped, but quotes stay part of the value.
  EXPECT_EQ(env_get_value("  K=\"quoted value\"  \r\n", "K"), "\"quoted value\"");
  EXPECT_EQ(env_get_value(text, "MISSING"), std::nullopt);
  EXPECT_EQ(env_get_value("KEY =x\n", "KEY"), std::nullopt);
}

// The new line takes the place of the first assignment, and no value means removal. Line endings
// are normalised on the way: CRLF becomes a plain newline, and "A=1" without a final newline gains
// one before K=v is appended.
TEST(DotenvLines, SettingRewritesTheFirstAssignmentAndDropsTheRest) {
  const struct {
    const char *name;
    std::string before;
    std::optional<std::string> value;
    std::string after;
  } cases[] = {
      {"first replaced, later dropped", "# c\r\nK=1\r\nOTHER=2\r\n  K=3\r\n", "new", "# c\nK=new\nOTHER=2\n"},
      {"appended when absent", "A=1", "v", "A=1\nK=v\n"},
      {"removed everywhere", "K=1\nA=2\nK=3\n", std::nullopt, "A=2\n"},
      {"empty text stays empty", "", std::nullopt, ""},
      {"empty text gains the line", "", "v", "K=v\n"},
      {"blank lines are lines", "\n\nA=1\n", std::nullopt, "\n\nA=1\n"},
  };
  for (const auto &c : cases) {
    auto result = env_set_value(c.before, "K", c.value);
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(*result, c.after) << c.name;
  }
  // Written as it is, this value would add EVIL=1 as an assignment of its own, so it is refused
  // and not escaped.
  auto injected = env_set_value("A=1\n", "K", std::string("v\nEVIL=1"));
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error(), kEnvValueBreaksLine);
}

}  // namespace
}  // namespace tessary::clients
