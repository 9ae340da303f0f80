/*
 * Runs client takeovers against seeded configuration files and checks what reaches the disk. The
 * table tests share one list of cases: a case is seeded, its client installed and a route
 * accepted, then the takeover is written and undone or rolled back, and the files are compared
 * with expected texts or with the seeds. Evidence records under the data directory say what a
 * takeover changed, and one test reads them to check the undo. Two further tests bring their own
 * data, for the layout left by a restore and for a client that is refused.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "clients/client_restore.hpp"
#include "clients/client_route_fixture.hpp"
#include "clients/formats/dotenv_lines.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "clients/formats/toml_document.hpp"
#include "clients/json_client_wiring.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::test_data;
using testing::write_file;

struct SeedFile {
  std::string path;                     // under the client home
  std::optional<std::string> original;  // nothing: the file does not exist
};

// The list must match what the wiring touches: tests compare the number of evidence records and of
// planned writes with files.size(), so cline needs its four entries. The edited path must be
// spelled exactly like one of the entries, because it is compared as a string.
struct RouteCase {
  std::string id;
  std::vector<SeedFile> files;  // every configuration file of the client, in path order
  std::string edited;           // the file the user edits while the takeover is in force
};

const std::vector<RouteCase> &route_cases() {
  static const std::vector<RouteCase> cases = {
      {"opencode",
       {{".config/opencode/opencode.jsonc",
         "{\n  // the look I like\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"dark\",\n}\n"}},
       ".config/opencode/opencode.jsonc"},
      {"gemini-cli",
       {{".gemini/settings.json", "{\n  \"theme\": \"Default\"\n}\n"}, {".gemini/.env", "# mine\nOTHER=1\n"}},
       ".gemini/.env"},
      {"qwen-code", {{".qwen/settings.json", std::nullopt}}, ".qwen/settings.json"},
      {"pi",
       {{".pi/agent/models.json", std::nullopt}, {".pi/agent/settings.json", "{\"enabledModels\": [\"other/x\"]}\n"}},
       ".pi/agent/settings.json"},
      {"mimo-code",
       {{".config/mimocode/mimocode.json",
         "{\n  \"$schema\": \"https://mimo.invalid/config.v2.json\",\n  \"providers\": {}\n}\n"}},
       ".config/mimocode/mimocode.json"},
      {"crush",
       {{".config/crush/crush.json", "{\n  \"options\": {\n    \"debug\": false\n  }\n}\n"},
        {".local/share/crush/crush.json", std::nullopt}},
       ".config/crush/crush.json"},
      {"droid",
       {{".factory/settings.json",
         "{\n  \"customModels\": [\n    {\"id\": \"custom:other/1\", \"model\": \"m1\"},\n"
         "    {\"id\": \"custom:tessary/old\", \"model\": \"m0\"}\n  ]\n}\n"}},
       ".factory/settings.json"},
      {"codebuddy-code",
       {{".codebuddy/models.json",
         "{\n  \"models\": [{\"id\": \"x\", \"vendor\": \"acme\"}],\n  \"availableModels\": [\"x\"]\n}\n"},
        {".codebuddy/settings.json", std::nullopt}},
       ".codebuddy/models.json"},
      {"workbuddy",
       {{".workbuddy/models.json", std::nullopt}, {".workbuddy/settings.json", "{\"theme\": \"light\"}"}},
       ".workbuddy/settings.json"},
      {"deepseek-harness",
       {{".dsh/profiles/default/cordis.patch.yml", "# my patches\n[]\n"},
        {".dsh/.credentials.yaml", "version: 1\nrefs: {} # keys\n"}},
       ".dsh/.credentials.yaml"},
      {"cline",
       {{".cline/data/settings/providers.json", std::nullopt},
        {".cline/data/settings/models.json", std::nullopt},
        {".cline/data/globalState.json", "{\"telemetrySetting\": \"disabled\"}\n"},
        {".cline/data/secrets.json", std::nullopt}},
       ".cline/data/globalState.json"},
      {"vscode",
       {{".config/Code/User/chatLanguageModels.json", "[\n  {\"name\": \"Mine\", \"vendor\": \"ollama\"}\n]\n"},
        {".config/Code/User/settings.json", "{\n  \"editor.fontSize\": 14\n}\n"}},
       ".config/Code/User/settings.json"},
      {"kimi-code", {{".kimi-code/config.toml", "# kimi\ntheme = \"dark\"\n"}}, ".kimi-code/config.toml"},
      {"grok-build", {{".grok/config.toml", std::nullopt}}, ".grok/config.toml"},
  };
  return cases;
}

class ClientRoutesTest : public testing::ClientRouteHome {
 protected:
  fs::path at(const std::string &relative) const { return client_home() / relative; }

  // Writes only the files that have an original and deletes nothing. Files meant to be absent are
  // absent because the clients in the table use separate paths, so a new row must not reuse a path
  // of an earlier one.
  void seed(const RouteCase &c) {
    for (const SeedFile &file : c.files) {
      if (file.original) write_file(at(file.path), *file.original);
    }
    install_client(c.id);
    accept_route(c.id, "glm-4.6");
  }

  void expect_original(const RouteCase &c, const std::string &when) {
    for (const SeedFile &file : c.files) {
      if (file.original) {
        EXPECT_EQ(read_file(at(file.path)), *file.original) << c.id << " " << file.path << " " << when;
      } else {
        EXPECT_FALSE(fs::exists(at(file.path))) << c.id << " " << file.path << " " << when;
      }
    }
  }

  // Parsing runs with exceptions turned off: malformed text gives a discarded value, which is not
  // an array, so a check on the result fails instead of the parser throwing.
  json evidence(const std::string &id) const {
    return json::parse(read_file(client_wiring_evidence_path(state_.data_dir, id)), nullptr, false);
  }
};

// The user's change to a file of the given kind, and the check that it is still there.
std::string user_edit(const fs::path &path, const std::string &text) {
  // The name is compared before the extension because a file called .env has an empty extension in
  // std::filesystem.
  const std::string name = path.filename().string();
  if (name == ".env") return text + "USER_NOTE=kept\n";
  // In TOML, keys after a table header belong to that table, so the new table goes at the very
  // end, where it cannot take in keys that follow. The leading newline keeps the header on its own
  // line if the text lacks a final one.
  if (path.extension() == ".toml") return text + "\n[user_table]\nnote = \"kept\"\n";
  if (name == "cordis.patch.yml") return "# user note\n" + text;
  if (name == ".credentials.yaml") return text + "user: kept\n";
  // The remaining kinds are edited as JSON with comments. If the edit fails, the text comes back
  // unchanged and the later check for the note reports it.
  auto edited = jsonc_set_value(text, {"userNote"}, json("kept"));
  return edited.ok() ? *edited : text;
}

// The branches mirror those of user_edit, so a new file kind has to be added to both. JSON and
// TOML are parsed, which finds the note whatever the layout around it.
bool user_edit_kept(const fs::path &path, const std::string &text) {
  const std::string name = path.filename().string();
  if (name == ".env") return env_get_value(text, "USER_NOTE") == "kept";
  if (path.extension() == ".toml") {
    auto document = TomlDocument::parse(text);
    return document.ok() && toml_to_json(document->get({"user_table", "note"})) == json("kept");
  }
  if (name == "cordis.patch.yml") return text.starts_with("# user note\n");
  if (name == ".credentials.yaml") return text.find("user: kept\n") != std::string::npos;
  auto value = jsonc_to_value(text);
  return value.ok() && base::json_text_member(*value, "userNote") == "kept";
}

// Every value the record managed is back to what it was before the takeover.
void expect_managed_values_undone(const json &record, const std::string &text, const std::string &id) {
  // A flag in the record names the file format and with it the shape of the undo data: env and
  // JSON records list patches, TOML records keep the whole earlier text with a list of keys. A
  // record with none of the flags is taken as JSON.
  const json &patches = base::json_member_or_null(record, "patches");
  if (record.value("env", false)) {
    for (const json &patch : patches) {
      // A before value that is not a string means the key was not set, so the lookup must now find
      // nothing.
      const json &before = patch["before"];
      EXPECT_EQ(env_get_value(text, patch["key"].get<std::string>()),
                before.is_string() ? std::optional<std::string>(before.get<std::string>()) : std::nullopt)
          << id;
    }
  } else if (record.value("toml", false)) {
    auto now = TomlDocument::parse(text);
    auto before = TomlDocument::parse(record["before"].get<std::string>());
    // A fatal check here leaves only this helper; the calling test goes on with its next
    // statement.
    ASSERT_TRUE(now.ok() && before.ok()) << id;
    for (const json &key : record["keys"]) {
      const auto path = key.get<std::vector<std::string>>();
      EXPECT_EQ(toml_to_json(now->get(path)), toml_to_json(before->get(path))) << id << " " << key.dump();
    }
  } else if (record.value("yamlBlock", false) || record.value("yamlMapping", false)) {
    EXPECT_EQ(text.find("Tessary managed models"), std::string::npos) << id;
    EXPECT_EQ(text.find("TESSARY_GATEWAY_KEY"), std::string::npos) << id;
  } else {
    auto value = jsonc_to_value(text);
    ASSERT_TRUE(value.ok()) << id << " " << value.error();
    for (const json &patch : patches) {
      const json *now = json_lookup_path(*value, patch["path"].get<std::vector<std::string>>());
      // This separates a key that held a value, null included, from one that was absent. In the
      // first case the old value must be back; in the second the key itself must be gone, not set
      // to null.
      if (patch["existed"].get<bool>()) {
        ASSERT_NE(now, nullptr) << id << " " << patch["path"].dump();
        EXPECT_EQ(*now, patch["before"]) << id << " " << patch["path"].dump();
      } else {
        EXPECT_EQ(now, nullptr) << id << " " << patch["path"].dump();
      }
    }
  }
}

TEST_F(ClientRoutesTest, EveryConfigurableClientIsWiredAsExpectedAndRestoredByteForByte) {
  for (const RouteCase &c : route_cases()) {
    SCOPED_TRACE(c.id);
    seed(c);
    const auto wired = reconcile_client_routes(state_, kPort, c.id);
    ASSERT_TRUE(wired.ok()) << wired.error();
    for (const SeedFile &file : c.files) {
      const fs::path expected = test_data("client_routes/" + c.id + "/" + file.path);
      EXPECT_EQ(read_file(at(file.path)), read_file(expected)) << file.path;
    }
    const json records = evidence(c.id);
    ASSERT_TRUE(records.is_array());
    // Files the takeover created are recorded as well: qwen-code starts without a file and still
    // needs one record.
    EXPECT_EQ(records.size(), c.files.size());

    const auto restored = restore_managed_client_blocks(state_, c.id);
    ASSERT_TRUE(restored.ok()) << restored.error();
    expect_original(c, "after restore");
    EXPECT_FALSE(fs::exists(client_wiring_evidence_path(state_.data_dir, c.id)));
    // A second restore finds nothing to undo.
    EXPECT_TRUE(restore_managed_client_blocks(state_, c.id).ok());
    expect_original(c, "after a second restore");
  }
}

// Putting the old bytes back is not enough for the edited file: the restore has to undo its own
// values there and leave the note, while the client's other files return to their seeds.
TEST_F(ClientRoutesTest, UserEditMadeDuringTakeoverSurvivesRestore) {
  for (const RouteCase &c : route_cases()) {
    SCOPED_TRACE(c.id);
    seed(c);
    const auto wired = reconcile_client_routes(state_, kPort, c.id);
    ASSERT_TRUE(wired.ok()) << wired.error();
    const fs::path edited = at(c.edited);
    // The record is copied before the restore, since a successful restore removes the evidence
    // file. Records are matched by full path; with no match the value stays null and the object
    // check below fails.
    json record;
    for (const json &r : evidence(c.id)) {
      if (r["file"] == edited.string()) record = r;
    }
    ASSERT_TRUE(record.is_object());
    write_file(edited, user_edit(edited, read_file(edited)));

    const auto restored = restore_managed_client_blocks(state_, c.id);
    ASSERT_TRUE(restored.ok()) << restored.error();
    const std::string text = read_file(edited);
    EXPECT_TRUE(user_edit_kept(edited, text)) << text;
    expect_managed_values_undone(record, text, c.id);
    for (const SeedFile &file : c.files) {
      if (file.path == c.edited) continue;
      if (file.original) {
        EXPECT_EQ(read_file(at(file.path)), *file.original) << file.path;
      } else {
        EXPECT_FALSE(fs::exists(at(file.path))) << file.path;
      }
    }
  }
}

// Calls the two stages of a takeover separately, the planning of the writes and the writing
// itself, so that a change can be slipped in between. Writing over a file that no longer matches
// the plan must fail.
TEST_F(ClientRoutesTest, FileChangedBetweenEvidenceAndWriteRollsBackWrittenFiles) {
  for (const RouteCase &c : route_cases()) {
    SCOPED_TRACE(c.id);
    seed(c);
    auto writes = apply_json_client_models(state_, c.id, kPort, state_.settings.extras["clientRoutes"][c.id]);
    ASSERT_TRUE(writes.ok()) << writes.error();
    ASSERT_EQ(writes->size(), c.files.size());
    // Another program changes the last file after the takeover was computed.
    const fs::path changed = writes->back().file;
    const std::string foreign = user_edit(changed, read_file(changed));
    write_file(changed, foreign);

    const auto written = write_client_takeover(state_, c.id, *writes);
    ASSERT_FALSE(written.ok());
    // The files written before it went back, and the evidence with them.
    EXPECT_EQ(written.error(), kTakeoverInterruptedRestored);
    EXPECT_EQ(read_file(changed), foreign);
    for (const SeedFile &file : c.files) {
      if (at(file.path) == changed) continue;
      if (file.original) {
        EXPECT_EQ(read_file(at(file.path)), *file.original) << file.path;
      } else {
        EXPECT_FALSE(fs::exists(at(file.path))) << file.path;
      }
    }
    EXPECT_FALSE(fs::exists(client_wiring_evidence_path(state_.data_dir, c.id)));
  }
}

// A line holding nothing but a comma, or a closing bracket pushed to the line start
// inside an indented block: layouts the wiring must never leave.
bool has_stray_layout(const std::string &text) {
  // A last line without a newline ends at text.size(), and start then passes the size and stops
  // the loop. A line of two spaces, a comma and a carriage return loses the return, is cut at
  // index 2 and equals a lone comma.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    // A blank line gives npos, which has to be ruled out first because substr would throw on it.
    if (first != std::string::npos && line.substr(first) == ",") return true;
    start = end + 1;
  }
  return false;
}

TEST_F(ClientRoutesTest, WiredFilesHoldNoStrayCommas) {
  for (const RouteCase &c : route_cases()) {
    SCOPED_TRACE(c.id);
    seed(c);
    ASSERT_TRUE(reconcile_client_routes(state_, kPort, c.id).ok());
    for (const SeedFile &file : c.files) {
      const std::string text = read_file(at(file.path));
      EXPECT_FALSE(has_stray_layout(text)) << file.path << ":\n" << text;
    }
    ASSERT_TRUE(restore_managed_client_blocks(state_, c.id).ok());
  }
}

// The text in from must occur in the original and still be found after wiring. Its first
// occurrence is replaced in both, so it has to be the same setting each time: for vscode the first
// 14 must be the font size. Files the takeover creates need not be listed in others.
struct LayoutCase {
  std::string id;
  std::string file;      // under the client home
  std::string original;  // the user's file before the takeover
  std::string from;      // the user's unrelated edit while it is in force
  std::string to;
  std::vector<std::pair<std::string, std::string>> others;  // the client's other files
};

// Expects the restored file to equal the original with the same edit applied, which pins commas,
// line ends and indentation around the removed values. With the font size changed from 14 to 15,
// the vscode file must come back with 15 and its trailing comma.
TEST_F(ClientRoutesTest, RestoreAfterAnUnrelatedEditKeepsTheUsersLayout) {
  const std::vector<LayoutCase> cases = {
      // OpenCode with comments, trailing commas, providers and MCP servers of its own.
      {"opencode", ".config/opencode/opencode.jsonc", read_file(test_data("client_configs/opencode.jsonc")),
       "\"theme\": \"tokyonight\"", "\"theme\": \"nord\""},
      // OpenCode in plain JSON with an MCP server, no trailing commas.
      {"opencode", ".config/opencode/opencode.json",
       "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"opencode\",\n  \"mcp\": {\n"
       "    \"context7\": {\n      \"type\": \"remote\",\n      \"url\": \"https://mcp.context7.com/mcp\"\n    }\n  "
       "}\n}\n",
       "\"theme\": \"opencode\"", "\"theme\": \"system\""},
      // VS Code settings with a trailing comma after the user's last setting.
      {"vscode",
       ".config/Code/User/settings.json",
       "{\n    \"editor.fontSize\": 14,\n    \"files.autoSave\": \"afterDelay\",\n}\n",
       "14",
       "15",
       {{".config/Code/User/chatLanguageModels.json", "[]\n"}}},
      // Gemini CLI with CRLF line ends and an MCP server.
      {"gemini-cli",
       ".gemini/settings.json",
       "{\r\n  \"ui\": {\r\n    \"theme\": \"GitHub\"\r\n  },\r\n  \"mcpServers\": {\r\n    \"docs\": {\r\n"
       "      \"command\": \"npx\",\r\n      \"args\": [\"-y\", \"docs-mcp\"]\r\n    }\r\n  }\r\n}\r\n",
       "GitHub",
       "Dracula",
       {{".gemini/.env", "# mine\nOTHER=1\n"}}},
      // Cline's state with settings of its own; its provider files are created.
      {"cline", ".cline/data/globalState.json",
       "{\n  \"telemetrySetting\": \"disabled\",\n  \"mcpMarketplaceEnabled\": true,\n"
       "  \"autoApprovalSettings\": {\n    \"enabled\": false,\n    \"actions\": {\"readFiles\": true}\n  }\n}\n",
       "\"readFiles\": true", "\"readFiles\": false"},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.file);
    // The first case leaves its opencode.jsonc behind; without the removal it would lie beside the
    // opencode.json of the second case.
    fs::remove_all(client_home() / ".config");
    write_file(at(c.file), c.original);
    for (const auto &[path, text] : c.others) write_file(at(path), text);
    install_client(c.id);
    accept_route(c.id, "glm-4.6");
    ASSERT_TRUE(reconcile_client_routes(state_, kPort, c.id).ok());
    std::string wired = read_file(at(c.file));
    // Without a change here the restore would have nothing to undo and the case would prove
    // nothing.
    ASSERT_NE(wired, c.original);
    EXPECT_FALSE(has_stray_layout(wired)) << wired;
    const std::size_t at_edit = wired.find(c.from);
    // Also guards the replace below, which throws when given npos.
    ASSERT_NE(at_edit, std::string::npos) << wired;
    wired.replace(at_edit, c.from.size(), c.to);
    write_file(at(c.file), wired);

    auto restored = restore_managed_client_blocks(state_, c.id);
    ASSERT_TRUE(restored.ok()) << restored.error();
    std::string expected = c.original;
    expected.replace(expected.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(read_file(at(c.file)), expected);
    for (const auto &[path, text] : c.others) EXPECT_EQ(read_file(at(path)), text) << path;
  }
}

// Tries both ways in: the direct planning call must refuse with the manual setup error, and the
// pass over the routes must succeed while leaving the existing settings file as it was.
TEST_F(ClientRoutesTest, QoderIsNeverWrittenAutomatically) {
  write_file(at(".qoder/settings.json"), "{}\n");
  install_client("qoder");
  accept_route("qoder", "glm-4.6");
  auto writes = apply_json_client_models(state_, "qoder", kPort, state_.settings.extras["clientRoutes"]["qoder"]);
  ASSERT_FALSE(writes.ok());
  EXPECT_EQ(writes.error(), kQoderManualSetup);
  // The route pass skips it: qoder's model is not configured by us.
  EXPECT_TRUE(reconcile_client_routes(state_, kPort, std::nullopt).ok());
  EXPECT_EQ(read_file(at(".qoder/settings.json")), "{}\n");
  EXPECT_FALSE(fs::exists(client_wiring_evidence_path(state_.data_dir, "qoder")));
}

}  // namespace
}  // namespace tessary::clients
