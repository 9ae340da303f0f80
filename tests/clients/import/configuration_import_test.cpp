/*
 * Feeds hand-written configuration files and databases to preview_configuration_import and
 * compares the sources and items it reports. A shared fixture keeps the wiring state inside a
 * temporary home; tests name their sources through preview() or only(), or pass an empty request
 * when the default places matter. Input files have to be on disk before the preview runs, since it
 * reads them there. statuses() flattens a source's items, so count, order, status and reason are
 * checked in one comparison. Some tests also compare file bytes before and after, because a
 * preview must leave its sources as they were.
 */
#include "clients/import/configuration_import.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"
#include "store/settings.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// A CC Switch database with its providers table (with or without `meta`) and proxy ports.
void write_cc_switch_db(const fs::path &path, const std::vector<std::array<std::string, 3>> &rows,
                        bool with_meta = true, std::vector<int> proxy_ports = {}) {
  fs::create_directories(path.parent_path());
  sqlite3 *db = nullptr;
  // A failed ASSERT returns from this helper only. The calling test is marked as failed but
  // carries on, possibly with a database that is half written.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // sqlite3_exec runs both CREATE statements from the one string. They fail if the tables already
  // exist, so each call needs a path that holds no such database yet.
  std::string schema = std::string("CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT") +
                       (with_meta ? ", meta TEXT" : "") + ");CREATE TABLE proxy_config (listen_port INTEGER);";
  ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // One transaction around all the inserts saves a commit per row, which matters for the tests
  // that write a thousand rows.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *insert = nullptr;
  // The columns are named, so the same statement fits the table with and without `meta`; where the
  // column exists it stays NULL.
  sqlite3_prepare_v2(db, "INSERT INTO providers (id, app_type, name, settings_config) VALUES (?,?,?,?)", -1, &insert,
                     nullptr);
  int n = 0;
  for (const auto &row : rows) {
    // Counting from 10000 keeps the ids at five digits, so their text order is also the insertion
    // order: row 0 is p10000 and row 1000 is p11000. Starting from 0 would sort p10 before p2.
    const std::string id = "p" + std::to_string(10000 + n++);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // SQLite numbers parameters from 1 and the id takes the first, so fields 0 to 2 go to
    // parameters 2 to 4. SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the
    // strings need not outlive it.
    for (int i = 0; i < 3; ++i) sqlite3_bind_text(insert, i + 2, row[i].c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  // The statement has to go before the connection: sqlite3_close refuses with SQLITE_BUSY while a
  // prepared statement is still open.
  sqlite3_finalize(insert);
  for (int port : proxy_ports)
    sqlite3_exec(db, ("INSERT INTO proxy_config VALUES (" + std::to_string(port) + ")").c_str(), nullptr, nullptr,
                 nullptr);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Gives the JSON text {"env":{...}} with the address and the token. The tests use it as a
// settings_config column, as a whole Claude settings.json and as a fragment pasted into a larger
// JSON document.
std::string claude_env(const std::string &url, const std::string &token) {
  return json{{"env", {{"ANTHROPIC_BASE_URL", url}, {"ANTHROPIC_AUTH_TOKEN", token}}}}.dump();
}

// Each test gets its own state and login checks, and may change both before it asks for a preview.
class ConfigurationImportTest : public testing::TempHome {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the lines below take their paths from home() and dir().
    TempHome::SetUp();
    state.data_dir = dir("data");
    state.home = home();
    // Both variables name folders below the test home, so default places that depend on them stay
    // there. The isolation test relies on them too: it expects a path that does not follow
    // XDG_CONFIG_HOME.
    state.env = platform::Environment{{"XDG_CONFIG_HOME", (home() / ".config").string()},
                                      {"XDG_DATA_HOME", (home() / ".local/share").string()}};
    state.codex_home = dir("codex");
    state.claude_dir = dir("claude");
  }

  // Builds a request of the form {"sources":[{"source":id,"path":path}]} in the order given, which
  // is why tests can index the resulting sources by position. An empty list is still sent as an
  // array; asking for the default places takes a request without the "sources" member.
  Result<ImportPreview> preview(const std::vector<std::pair<std::string, fs::path>> &sources) {
    json list = json::array();
    for (const auto &[id, path] : sources) list.push_back({{"source", id}, {"path", path.string()}});
    return preview_configuration_import(state, {{"sources", list}}, logins);
  }
  // Previews a single source and returns it. ASSERT cannot be used in a function that returns a
  // value, so a refused request is recorded with EXPECT and a default-constructed source comes
  // back, which the caller's own checks then examine.
  ImportSource only(const std::string &id, const fs::path &path) {
    auto p = preview({{id, path}});
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
    return p.ok() && !p->sources.empty() ? p->sources.front() : ImportSource{};
  }

  ClientWiringState state;
  // Left without callbacks except in the test about logins, which installs its own.
  ImportLoginChecks logins;
};

// Keeps only status and reason of each item, in item order. A missing, extra or misplaced item
// therefore fails the comparison just as a wrong reason does.
std::vector<std::pair<std::string, std::string>> statuses(const ImportSource &s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ImportItem &item : s.items) out.emplace_back(item.status, item.reason);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Seven rows cover the ways an entry can be classified. Sorting moves them: the five claude rows
// become items 0 to 4 (Relay, Proxy, Ours, Broken, Plan), Coder becomes item 5 and Gem item 6. The
// index checks further down depend on this order.
TEST_F(ConfigurationImportTest, CcSwitchDatabaseRowsAreReadAndClassified) {
  const fs::path db = home() / ".cc-switch/cc-switch.db";
  write_cc_switch_db(db,
                     {{"claude", "Relay", claude_env("https://relay.example/api", "sk-relay")},
                      {"codex", "Coder",
                       json{{"auth", {{"OPENAI_API_KEY", "sk-coder"}}},
                            {"config",
                             "model_provider = \"coder\"\n[model_providers.coder]\nbase_url = "
                             "\"https://coder.example/v1\"\nwire_api = \"chat\"\n"}}
                           .dump()},
                      {"claude", "Proxy", claude_env("http://127.0.0.1:15721", "PROXY_MANAGED")},
                      {"claude", "Ours", claude_env("http://127.0.0.1:45240", "sk-x")},
                      {"claude", "Broken", "{not json"},
                      {"gemini", "Gem", "{}"},
                      {"claude", "Plan", claude_env("https://open.bigmodel.cn/api/anthropic", "sk-plan")}},
                     true, {15721});
  // Taken after the database is closed and before the preview, so the comparison at the end shows
  // that reading the rows changed no byte of the file.
  const std::string before = read_file(db);
  // Proxy points at port 15721, which is listed in proxy_config. Ours points at 45240, which is
  // not listed there, and is still turned down with the same reason. Broken spoils only its own
  // item, not the source.
  ImportSource s = only("cc-switch", db);
  ASSERT_FALSE(s.error) << *s.error;
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.name, "CC Switch");
  // Rows come ordered by app type, then id.
  EXPECT_EQ(statuses(s), (Pairs{{"new", ""},
                                {"unsupported", "指向配置管理器本地代理，不能作为上游导入"},
                                {"unsupported", "指向配置管理器本地代理，不能作为上游导入"},
                                {"unsupported", "此条目 JSON 无法解析"},
                                {"new", ""},
                                {"new", ""},
                                {"unsupported", "原生 Gemini 协议暂不支持导入"}}));
  EXPECT_EQ(s.items[0].adapter, "anthropic-messages");
  EXPECT_EQ(s.items[0].base_url, "https://relay.example/api");
  // Plan and Relay have the same shape and differ in name, address and key, yet only Plan gets a
  // named preset; Relay falls back to "custom".
  EXPECT_EQ(s.items[4].provider["providerPreset"], "zhipu-coding-plan");
  EXPECT_EQ(s.items[0].provider["providerPreset"], "custom");
  // For codex rows the adapter follows wire_api inside the embedded TOML, here "chat", while the
  // key comes from the auth object beside it.
  EXPECT_EQ(s.items[5].adapter, "chat-completions");
  EXPECT_EQ(s.items[5].key, "sk-coder");
  EXPECT_EQ(read_file(db), before);
}

// Checks both sides of the limit: 1000 rows are all returned, 1001 are refused. The tables are
// made without `meta`, so this also covers reading a database that lacks the column.
TEST_F(ConfigurationImportTest, CcSwitchEntryLimitIsAThousand) {
  const fs::path db = dir("cc") / "cc-switch.db";
  std::vector<std::array<std::string, 3>> rows(1000, {"claude", "R", claude_env("https://r.example", "sk")});
  write_cc_switch_db(db, rows, false);
  ImportSource s = only("cc-switch", db);
  ASSERT_FALSE(s.error) << *s.error;
  EXPECT_EQ(s.items.size(), 1000u);

  // A second folder is needed, because creating the tables again in the first database would fail.
  const fs::path more = dir("cc2") / "cc-switch.db";
  rows.push_back({"claude", "R", claude_env("https://r.example", "sk")});
  write_cc_switch_db(more, rows, false);
  ImportSource over = only("cc-switch", more);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(*over.error, "配置条目超过 1000 个上限");
  // Going over the limit gives no partial list; the error stands alone.
  EXPECT_TRUE(over.items.empty());
}

// An unreadable source puts its error on its own entry while the request as a whole succeeds, so
// the third source still yields its item.
TEST_F(ConfigurationImportTest, MalformedSourcesGiveTheirErrorAndOthersAreStillRead) {
  const fs::path bad_db = dir("cc") / "cc-switch.db";
  write_file(bad_db, "this is not a database file at all, just some text padding it out");
  const fs::path bad_json = home() / ".config/vudozi/providers.json";
  write_file(bad_json, "{\"providers\": [");
  const fs::path good = dir("v") / "providers.json";
  write_file(good, R"({"providers":[{"name":"A","baseUrl":"https://a.example/v1","keys":["sk-a"]}]})");
  const std::string db_before = read_file(bad_db), json_before = read_file(bad_json);

  auto p = preview({{"cc-switch", bad_db}, {"vudozi", bad_json}, {"vudozi", good}});
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(p->sources.size(), 3u);
  EXPECT_EQ(p->sources[0].error, std::optional<std::string>("CC Switch 数据库暂不可读"));
  EXPECT_EQ(p->sources[1].error, std::optional<std::string>(store::kClientJsonUnparsable));
  EXPECT_FALSE(p->sources[2].error);
  EXPECT_EQ(p->sources[2].items.size(), 1u);
  EXPECT_EQ(read_file(bad_db), db_before);
  EXPECT_EQ(read_file(bad_json), json_before);
  // A default-constructed directory_iterator is the end iterator, so this line asks that the
  // folder is not empty. The next one asks that the attempt to read the text as a database left no
  // rollback journal.
  EXPECT_EQ(fs::directory_iterator(bad_db.parent_path()) == fs::directory_iterator(), false);
  EXPECT_FALSE(fs::exists(bad_db.string() + "-journal"));
}

// Nine providers give ten items, because Multi has two keys. Items after it are therefore shifted
// by one: Off is item 2 and Chat item 3. Each provider from Gem onwards has one trait that rules
// out an import, and each gets its own reason.
TEST_F(ConfigurationImportTest, VudoziProvidersGiveOneItemPerKey) {
  const fs::path path = dir("v") / "providers.json";
  // In these braces a list of plain strings becomes a JSON array, even with one element, while a
  // list of pairs whose first part is a string becomes an object. That is how "keys" and "headers"
  // get their different shapes.
  write_file(
      path, json{{"providers",
                  {{{"name", "Multi"}, {"baseUrl", "https://m.example/v1"}, {"keys", {"sk-1", "sk-2"}}},
                   {{"name", "Off"}, {"baseUrl", "https://o.example/v1"}, {"keys", {"sk-o"}}, {"enabled", false}},
                   {{"name", "Chat"}, {"baseUrl", "https://c.example/v1"}, {"keys", {"sk-c"}}, {"keyProtocol", "chat"}},
                   {{"name", "Gem"}, {"baseUrl", "https://g.example"}, {"keys", {"sk-g"}}, {"keyProtocol", "gemini"}},
                   {{"name", "Hdr"}, {"baseUrl", "https://h.example"}, {"keys", {"sk-h"}}, {"headers", {{"X", "1"}}}},
                   {{"name", "Env"}, {"baseUrl", "https://e.example"}, {"keys", {"{env:KEY}"}}},
                   {{"name", "Hold"}, {"baseUrl", "https://p.example"}, {"keys", {"VUDOZI_MANAGED"}}},
                   {{"name", "Sub"}, {"baseUrl", "https://chatgpt.com/backend-api/codex"}, {"keys", {"t"}}},
                   {{"name", "Bad"}, {"baseUrl", "https://u:p@b.example"}, {"keys", {"sk-b"}}}}}}
                .dump());
  ImportSource s = only("vudozi", path);
  ASSERT_FALSE(s.error) << *s.error;
  EXPECT_EQ(statuses(s), (Pairs{{"new", ""},
                                {"new", ""},
                                {"paused", "来源中已停用"},
                                {"new", ""},
                                {"unsupported", "原生 Gemini 协议暂不支持导入"},
                                {"unsupported", "含自定义请求头或请求体，暂不支持完整导入"},
                                {"unsupported", "密钥来自环境变量、文件或命令，请手动配置"},
                                {"unsupported", "只有本地代理占位密钥，不能导入"},
                                {"unsupported", "此条目需要重新登录订阅账号"},
                                {"unsupported", "API 地址包含不支持的认证或参数"}}));
  EXPECT_EQ(s.items[3].adapter, "chat-completions");
  // Both items come from Multi and share name and address, so the fingerprint has to take the key
  // into account to tell them apart.
  EXPECT_NE(s.items[0].fingerprint, s.items[1].fingerprint);

  // "keys" starts as an explicit empty array for the loop to append to. With 101 keys in one
  // provider the error is set on the whole source, not on an item.
  json many = {{"providers", {{{"name", "Many"}, {"baseUrl", "https://m.example"}, {"keys", json::array()}}}}};
  for (int i = 0; i < 101; ++i) many["providers"][0]["keys"].push_back("sk-" + std::to_string(i));
  write_file(path, many.dump());
  EXPECT_EQ(only("vudozi", path).error, std::optional<std::string>(kTooManyKeysPerProvider));
}

// Addresses are compared without regard to a trailing slash: ".../v1/" in the first source matches
// ".../v1" in the second, and the held connection has the slash where the file has none. Between
// sources the order decides, so the first occurrence is "new" and the later one "duplicate".
TEST_F(ConfigurationImportTest, SameConnectionInTwoSourcesIsADuplicateAndKnownOnesExist) {
  const fs::path a = dir("v") / "providers.json";
  write_file(a, R"({"providers":[{"name":"A","baseUrl":"https://same.example/v1/","keys":["sk-same"]},
                                 {"name":"K","baseUrl":"https://known.example/v1","keys":["sk-known"]}]})");
  const fs::path b = dir("t") / "settings-before-native-migration.json";
  write_file(b, R"({"providers":{"connections":[{"id":"c1","displayName":"Same","baseUrl":"https://same.example/v1",
                 "bearerToken":"sk-same","adapter":"responses"}]}})");
  store::Provider known;
  known.id = "k";
  known.base_url = "https://known.example/v1/";
  known.bearer_token = "sk-known";
  known.adapter = "responses";
  // This makes the connection known to the state. The file written below has to be rendered after
  // this step, or it would lack the connection.
  state.settings.connections.push_back(known);
  // The settings file the preview checks must describe the settings held.
  write_file(state.data_dir / "settings.json", store::render_settings_document(state.settings));

  auto p = preview({{"vudozi", a}, {"tessary", b}});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(statuses(p->sources[0]), (Pairs{{"new", ""}, {"existing", "已在 Tessary 中"}}));
  ASSERT_FALSE(p->sources[1].error) << *p->sources[1].error;
  EXPECT_EQ(p->sources[1].name, "旧版 Tessary");
  EXPECT_EQ(statuses(p->sources[1]), (Pairs{{"duplicate", ""}}));
}

TEST_F(ConfigurationImportTest, LoginsAreCheckedThroughTheAccountsLayer) {
  // An entry whose login id is in this set is reported as "existing".
  logins.registered_logins = [] { return Result<std::set<std::string>>(std::set<std::string>{"acct-known"}); };
  logins.imported_identity = [](const fs::path &, std::string_view agent, const json &entry,
                                const json &) -> Result<ImportedLogin> {
    // The entry may lack "user" or hold something else there, hence the type checks before the id
    // is read. Anything but a string id ends as an empty one and is refused, which makes that
    // entry "unsupported" with this message as its reason.
    const json &user = base::json_member_or_null(entry, "user");
    const std::string id(
        user.is_object() && user.contains("id") && user["id"].is_string() ? user["id"].get<std::string>() : "");
    if (id.empty()) return fail("导入的登录缺少账号信息");
    return ImportedLogin{"chatgpt", id, std::string(agent) + ":" + id, {{"id", id}}};
  };
  // A failure here leads to "needs-login" rather than "unsupported", and its message is passed on
  // as the reason.
  logins.check_imported_login = [](const ImportedLogin &login) -> Status {
    if (login.login_id == "acct-stale") return fail("登录已过期，请重新登录");
    return {};
  };
  const fs::path path = dir("v") / "logins.json";
  write_file(path, R"([{"agent":"codex","user":{"id":"acct-1"},"auth":{}},
                      {"agent":"chatgpt-api","user":{"id":"acct-2"},"auth":{},"on":false},
                      {"agent":"codex","user":{"id":"acct-3"},"hidden":true},
                      {"agent":"claude","user":{"id":"acct-4"}},
                      {"agent":"codex","user":{"id":"acct-stale"}},
                      {"agent":"codex","user":{}},
                      {"agent":"codex","user":{"id":"acct-known"}}])");
  ImportSource s = only("vudozi-accounts", path);
  ASSERT_FALSE(s.error) << *s.error;
  const std::string reuse = "复用来源登录，原应用继续负责续期；移除仅解除关联";
  EXPECT_EQ(statuses(s), (Pairs{{"new", reuse},
                                {"paused", reuse},
                                {"needs-login", "登录已过期，请重新登录"},
                                {"unsupported", "导入的登录缺少账号信息"},
                                {"existing", "已在 Tessary 中复用此登录"}}));
  EXPECT_EQ(s.items[0].account_kind, "chatgpt");
  // The JSON form must carry the account kind too, under its camel-case name.
  EXPECT_EQ(s.items[0].to_json()["accountKind"], "chatgpt");

  // The same path now holds an object instead of a list of logins, which is an error of the whole
  // source.
  write_file(path, R"({"logins":[]})");
  EXPECT_EQ(only("vudozi-accounts", path).error, std::optional<std::string>(kVudoziAccountsMissing));
}

// Reads three clients in one request, each from its own format: plain JSON, TOML and JSON with
// comments.
TEST_F(ConfigurationImportTest, ClientConfigurationsAreRead) {
  write_file(state.claude_dir / "settings.json", claude_env("https://claude-relay.example", "sk-claude"));
  // Three providers are defined but two items are expected, since the "tessary" table is skipped.
  // envy names an environment variable in env_key instead of holding a key, so it cannot be
  // imported.
  write_file(
      state.codex_home / "config.toml",
      "model_provider = \"acme\"\n[model_providers.acme]\nname = \"Acme\"\nbase_url = \"https://acme.example/v1\"\n"
      "experimental_bearer_token = \"sk-acme\"\n[model_providers.envy]\nbase_url = \"https://e.example\"\n"
      "env_key = \"ENVY\"\n[model_providers.tessary]\nbase_url = \"http://127.0.0.1:45240/v1\"\n");
  const fs::path opencode = dir("oc") / "opencode.jsonc";
  write_file(opencode, R"({
    // a comment
    "provider": {
      "relay": {"npm": "@ai-sdk/openai-compatible", "options": {"baseURL": "https://oc.example/v1", "apiKey": "sk-oc"}},
      "envkey": {"npm": "@ai-sdk/anthropic", "options": {"baseURL": "https://a.example", "apiKey": "{env:A_KEY}"}},
      "odd": {"npm": "@ai-sdk/other", "options": {"baseURL": "https://x.example"}}
    }
  })");
  auto p = preview({{"claude", state.claude_dir / "settings.json"},
                    {"codex", state.codex_home / "config.toml"},
                    {"opencode", opencode}});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(statuses(p->sources[0]), (Pairs{{"new", ""}}));
  EXPECT_EQ(statuses(p->sources[1]), (Pairs{{"new", ""}, {"unsupported", "密钥来自环境变量，请手动配置"}}));
  EXPECT_EQ(p->sources[1].items[0].name, "Acme");
  EXPECT_EQ(p->sources[2].name, "OpenCode");
  // The items come in key order, envkey, odd, relay, and not in the order of the file. odd has no
  // key either, but the reason given is its unsupported package.
  EXPECT_EQ(statuses(p->sources[2]), (Pairs{{"unsupported", "密钥来自环境变量或命令，请手动配置"},
                                            {"unsupported", "此接口协议暂不支持导入"},
                                            {"new", ""}}));

  write_file(state.codex_home / "config.toml", "model = [\n");
  EXPECT_EQ(only("codex", state.codex_home / "config.toml").error, std::optional<std::string>(kCodexTomlUnparsable));
}

// Each client's own file form, and the entries pointing at this application skipped.
struct ClientForm {
  const char *client;
  const char *file;
  std::string text;
  // Not looked at for forms whose text is listed in the error table of the test; those leave it
  // empty.
  Pairs expected;
};

// Runs every form through the same steps. Entries named tessary that point at the local port leave
// no item, so the expected lists are shorter than the files.
TEST_F(ConfigurationImportTest, EachClientFormIsRead) {
  // Providers held in a JSON object come out in key order, so for pi "named" precedes "relay".
  // PI_RELAY_KEY is taken as the name of a variable, while "sk-pi" counts as a literal key. For
  // qwen-code the envKey is looked up in the "env" object of the same file: QK is found there,
  // MISSING is not.
  const std::vector<ClientForm> forms = {
      {"pi",
       "models.json",
       R"({"providers":{"tessary":{"baseUrl":"http://127.0.0.1:45240/v1","api":"openai-completions","apiKey":"k"},
           "relay":{"baseUrl":"https://pi.example/v1","api":"openai-completions","apiKey":"sk-pi"},
           "named":{"baseUrl":"https://pi.example/v1","api":"anthropic-messages","apiKey":"PI_RELAY_KEY"}}})",
       {{"unsupported", "密钥来自环境变量或命令，请手动配置"}, {"new", ""}}},
      {"crush",
       "crush.json",
       R"({"providers":{"a":{"type":"openai-compat","base_url":"https://cr.example/v1","api_key":"sk-cr"},
           "b":{"type":"anthropic","base_url":"https://cr.example","api_key":"$CR_KEY"},
           "c":{"type":"gemini","base_url":"https://g.example","api_key":"x"}}})",
       {{"new", ""},
        {"unsupported", "密钥来自环境变量、文件或命令，请手动配置"},
        {"unsupported", "原生 Gemini 协议暂不支持导入"}}},
      {"droid",
       "settings.json",
       R"({"customModels":[{"id":"custom:tessary/default","baseUrl":"http://127.0.0.1:45240/v1","apiKey":"k",
           "provider":"generic-chat-completion-api","model":"m"},
           {"model":"big","baseUrl":"https://d.example/v1","apiKey":"sk-d","provider":"openai"}]})",
       {{"new", ""}}},
      {"droid", "settings.json", R"({"customModels":{"a":1}})", {}},
      {"codebuddy-code",
       "models.json",
       R"({"models":[{"id":"tessary/m","vendor":"tessary","url":"http://127.0.0.1:45240/v1/chat/completions","apiKey":"k"},
           {"id":"cb","url":"https://cb.example/v1/chat/completions","apiKey":"sk-cb"}]})",
       {{"new", ""}}},
      {"workbuddy", "models.json", R"({"models":{}})", {}},
      {"qwen-code",
       "settings.json",
       R"({"env":{"QK":"sk-q"},"modelProviders":{"openai":[{"id":"q1","baseUrl":"https://q.example/v1","envKey":"QK"},
           {"id":"q2","baseUrl":"https://q.example/v1","envKey":"MISSING"}]}})",
       {{"new", ""}, {"unsupported", "密钥来自环境变量，请手动配置"}}},
      {"qwen-code", "settings.json", R"({"modelProviders":{"openai":{"id":"x"}}})", {}},
      {"qwen-code", "settings.json", R"({"modelProviders":[]})", {}},
      {"gemini-cli",
       "settings.json",
       R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})",
       {{"unsupported", "原生 Gemini 协议暂不支持导入"}}},
      {"mimo-code",
       "mimocode.json",
       R"({"providers":{"n":{"package":"@opencode/ai/providers/openai-compatible","settings":{"baseURL":"https://mi.example/v1","apiKey":"sk-mi"}}}})",
       {{"new", ""}}},
  };
  // Keyed by the exact text of a form, as client and file name repeat. Changing such a text means
  // changing it here as well; otherwise the lookup misses and the form is expected to load without
  // error.
  const std::map<std::string, std::string> errors = {
      {R"({"customModels":{"a":1}})", kDroidCustomModelsUnsupported},
      {R"({"models":{}})", kClientModelsListMissing},
      {R"({"modelProviders":{"openai":{"id":"x"}}})", kQwenModelProviderEntryUnsupported},
      {R"({"modelProviders":[]})", kQwenModelProvidersUnsupported}};
  int n = 0;
  for (const ClientForm &form : forms) {
    // A numbered folder per form, because several forms share a file name and would overwrite each
    // other.
    const fs::path path = dir("clients" + std::to_string(n++)) / form.file;
    write_file(path, form.text);
    ImportSource s = only(form.client, path);
    auto error = errors.find(form.text);
    if (error != errors.end()) {
      EXPECT_EQ(s.error, std::optional<std::string>(error->second)) << form.client;
      continue;
    }
    // An unexpected error ends the whole test here, leaving later forms unchecked; a mere
    // difference in the items lets the loop go on.
    ASSERT_FALSE(s.error) << form.client << ": " << *s.error;
    EXPECT_EQ(statuses(s), form.expected) << form.client;
  }
}

// G1 has both a key and a model and is accepted. G2 lacks the model and G3 the key, so each shows
// one of the two reasons by itself.
TEST_F(ConfigurationImportTest, GrokBuildEntriesNeedAModelAndALiteralKey) {
  const fs::path db = dir("cc") / "cc-switch.db";
  write_cc_switch_db(db, {{"grok", "G1", R"({"api_key":"xai-1","api_backend":"responses","model":"grok-custom"})"},
                          {"grok", "G2", R"({"api_key":"xai-2","api_backend":"chat"})"},
                          {"grok", "G3", R"({"api_backend":"chat","model":"m"})"}});
  ImportSource s = only("cc-switch", db);
  ASSERT_FALSE(s.error) << *s.error;
  EXPECT_EQ(statuses(s), (Pairs{{"new", ""},
                                {"unsupported", "没有找到 Grok Build 自定义模型，请重新登录或手动配置"},
                                {"unsupported", "密钥来自环境变量或未配置，请手动配置"}}));
  EXPECT_EQ(s.items[0].adapter, "responses");
}

TEST_F(ConfigurationImportTest, CcSwitchDatabaseWithAPendingJournalIsLeftAlone) {
  const fs::path live = dir("live") / "cc-switch.db";
  write_cc_switch_db(live, {{"claude", "R", claude_env("https://r.example", "sk-r")}});
  // A writer in the middle of a transaction that already spilled pages to the file:
  // a copy taken now has a hot rollback journal beside it.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
  // In DELETE mode the rollback journal is a separate file beside the database. A cache of one
  // page forces changed pages out to the database file before any commit, which is what makes the
  // journal necessary for recovery.
  sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA cache_size=1; BEGIN; CREATE TABLE pad (b BLOB);", nullptr,
               nullptr, nullptr);
  // Each round adds a 4096-byte blob and rewrites the provider row, far more than the tiny cache
  // can hold.
  for (int i = 0; i < 200; ++i)
    sqlite3_exec(db, "INSERT INTO pad VALUES (zeroblob(4096)); UPDATE providers SET name = name || 'x';", nullptr,
                 nullptr, nullptr);
  const fs::path copy = dir("copy") / "cc-switch.db";
  // Both files are copied while the transaction is open and nothing is written in between, so they
  // belong together. Copying after the rollback would be too late, as SQLite then removes the
  // journal.
  fs::copy_file(live, copy);
  ASSERT_TRUE(fs::exists(live.string() + "-journal"));
  fs::copy_file(live.string() + "-journal", copy.string() + "-journal");
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  // Opening such a pair normally makes SQLite play the journal back, changing the database and
  // deleting the journal. Comparing both files afterwards shows that the preview reported the
  // state without starting that recovery.
  const std::string db_before = read_file(copy), journal_before = read_file(copy.string() + "-journal");
  ImportSource s = only("cc-switch", copy);
  EXPECT_EQ(s.error, std::optional<std::string>(kCcSwitchDatabaseUnfinishedTransaction));
  EXPECT_EQ(read_file(copy), db_before);
  EXPECT_EQ(read_file(copy.string() + "-journal"), journal_before);
}

// An auth.json that holds an API key is listed as an ordinary new connection. The file names no
// address, so the expected base URL is one the import supplies.
TEST_F(ConfigurationImportTest, CodexLoginFileWithAKeyIsAConnection) {
  const fs::path auth = state.codex_home / "auth.json";
  write_file(auth, R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-openai"})");
  ImportSource s = only("codex-auth", auth);
  EXPECT_EQ(s.name, "ChatGPT / Codex");
  EXPECT_EQ(statuses(s), (Pairs{{"new", ""}}));
  EXPECT_EQ(s.items[0].base_url, "https://api.openai.com/v1");
}

TEST_F(ConfigurationImportTest, TargetDigestFollowsTheSettingsText) {
  auto empty = preview({});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->target_digest, base::sha256_hex(""));
  const std::string text = store::render_settings_document(state.settings);
  write_file(state.data_dir / "settings.json", text);
  auto first = preview({});
  // One added line break changes no setting but must change the digest, since it is taken over the
  // raw text and not over the parsed settings. It also shows that each preview reads the file
  // anew.
  write_file(state.data_dir / "settings.json", text + "\n");
  auto second = preview({});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->target_digest, base::sha256_hex(text));
  EXPECT_NE(first->target_digest, second->target_digest);
}

// These faults refuse the whole request, unlike an unreadable file, which only marks its own
// source.
TEST_F(ConfigurationImportTest, InvalidRequestsAreRefused) {
  EXPECT_EQ(preview({{"nonsense", "/tmp/x.json"}}).error(), "无效导入来源");
  EXPECT_EQ(preview({{"vudozi", "relative/providers.json"}}).error(), "无效导入来源");
  EXPECT_EQ(preview({{"vudozi", ""}}).error(), "无效导入来源");
  // The same valid-looking entry 65 times, so only the number of sources can be the cause.
  std::vector<std::pair<std::string, fs::path>> many(65, {"vudozi", "/tmp/p.json"});
  EXPECT_EQ(preview(many).error(), "无效导入来源");

  // From here on the state counts as isolated; the requests above ran without a root.
  state.isolation_root = dir("iso");
  EXPECT_EQ(preview({{"vudozi", home() / "outside.json"}}).error(), kIsolatedSourceFilesOnly);
  EXPECT_EQ(preview({{"codex-auth", home() / "auth.json"}}).error(), kIsolatedAuthFilesOnly);
  // This path begins with the root as text but leads out of it through "..", so a plain prefix
  // comparison would let it pass.
  EXPECT_EQ(preview({{"vudozi", dir("iso") / "../outside.json"}}).error(), kIsolatedSourceFilesOnly);
  // No file was written at this path, yet the request is accepted: only the location decides
  // whether it is refused.
  EXPECT_TRUE(preview({{"vudozi", dir("iso") / "providers.json"}}).ok());
}

// A default place outside the root puts the error on that source and lets the request succeed,
// whereas an explicitly named path outside the root refuses the request.
TEST_F(ConfigurationImportTest, IsolatedDefaultsStayInsideTheRoot) {
  state.isolation_root = dir("iso");
  const fs::path client_home = *state.isolation_root / "client-home";
  write_file(client_home / ".local/share/com.ccswitch.desktop/app_paths.json",
             R"({"app_config_dir_override":")" + (home() / "outside").string() + R"("})");
  // The file exists and is well formed, so the error expected below can only come from its
  // location. Likewise, the providers file written next sits where XDG_CONFIG_HOME points and must
  // not be picked up.
  write_file(home() / "outside/config.json", R"({"claude":{"providers":{}}})");
  write_file(home() / ".config/vudozi/providers.json", R"({"providers":[]})");
  auto p = preview_configuration_import(state, json::object(), logins);
  ASSERT_TRUE(p.ok()) << p.error();
  std::map<std::string, ImportSource> by_id;
  // Indexing the map below with an id that was not reported creates a default source, so the
  // comparison fails instead of crashing.
  for (const ImportSource &s : p->sources) by_id.emplace(s.source, s);
  EXPECT_EQ(by_id["cc-switch"].error, std::optional<std::string>(kIsolatedSourceFilesOnly));
  // The location variables are not read in isolated runs.
  EXPECT_EQ(by_id["vudozi"].path, client_home / ".config/vudozi/providers.json");
}

// The file names give no hint; the content decides. A list of entries with an agent is taken as
// logins, an object with "providers" as providers even though the list is empty, and anything else
// gets an error.
TEST_F(ConfigurationImportTest, AutoSourcesAreIdentifiedByContent) {
  const fs::path logins_file = dir("a") / "l.json";
  write_file(logins_file, R"([{"agent":"claude"}])");
  const fs::path providers = dir("a") / "p.json";
  write_file(providers, R"({"providers":[]})");
  const fs::path other = dir("a") / "o.json";
  write_file(other, R"({"something":1})");
  auto p = preview({{"auto", logins_file}, {"auto", providers}, {"auto", other}});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->sources[0].source, "vudozi-accounts");
  EXPECT_EQ(p->sources[1].source, "vudozi");
  EXPECT_EQ(p->sources[2].error, std::optional<std::string>(kImportFormatUnrecognised));
}

TEST_F(ConfigurationImportTest, DefaultSourcesAreFoundAtTheirLinuxPlaces) {
  write_cc_switch_db(home() / ".cc-switch/cc-switch.db", {{"claude", "R", claude_env("https://r.example", "sk-r")}});
  write_file(home() / ".config/vudozi/providers.json", R"({"providers":[]})");
  // A request without "sources" makes the preview look in the default places.
  auto p = preview_configuration_import(state, json::object(), logins);
  ASSERT_TRUE(p.ok()) << p.error();
  std::map<std::string, ImportSource> by_id;
  for (const ImportSource &s : p->sources) by_id.emplace(s.source, s);
  EXPECT_EQ(by_id["cc-switch"].path, home() / ".cc-switch/cc-switch.db");
  EXPECT_EQ(by_id["cc-switch"].items.size(), 1u);
  EXPECT_EQ(by_id["vudozi"].path, home() / ".config/vudozi/providers.json");
  EXPECT_TRUE(by_id["vudozi"].found);
  // A default file that does not exist is reported as not found, without an error.
  EXPECT_FALSE(by_id["vudozi-accounts"].found);
  EXPECT_FALSE(by_id["vudozi-accounts"].error);

  // A moved CC Switch folder is taken from app_paths.json.
  write_file(home() / ".local/share/com.ccswitch.desktop/app_paths.json", R"({"app_config_dir_override":"~/moved"})");
  // The database in ~/.cc-switch still exists, so the override must win over it. This folder holds
  // the JSON form, where settingsConfig is a nested object and not a string as in the database
  // column.
  write_file(home() / "moved/config.json", R"({"claude":{"providers":{"a":{"name":"A","settingsConfig":)" +
                                               claude_env("https://a.example", "sk-a") + "}}}}");
  auto moved = preview_configuration_import(state, json::object(), logins);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->sources[0].path, home() / "moved/config.json");
  EXPECT_EQ(statuses(moved->sources[0]), (Pairs{{"new", ""}}));
}

}  // namespace
}  // namespace tessary::clients
