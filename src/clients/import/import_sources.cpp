/*
 * Turns configuration files, databases and login stores of other tools into the items an import
 * preview lists. Each reader takes a path, picks a parser by file extension, client name or file
 * shape, and builds one ImportCandidate per connection, which classify_import_candidate turns into
 * an item. Subscription logins take another path: the callbacks in ImportLoginChecks identify and
 * check them, and login_item or refused_login builds the item. A file with the wrong structure
 * fails the whole read, while an entry that was understood but cannot be imported stays in the
 * list with its reason. Readers share no state beyond the item vector they fill, and they stop
 * with an error at kImportEntryLimit instead of cutting the list short.
 */
#include "clients/import/import_sources.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include <sqlite3.h>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "store/settings.hpp"
#include "store/store_messages.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// close_v2 accepts a null handle and tolerates statements that are not yet finalized, so the order
// in which the owners are destroyed cannot make the close fail.
struct SqliteCloser {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StatementCloser {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using ImportDatabase = std::unique_ptr<sqlite3, SqliteCloser>;
using ImportStatement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Copies a column into a string, with SQL NULL becoming an empty string. The text must be fetched
// before its byte count, because sqlite3_column_text may convert the value and the count has to
// describe the converted form. Using the count also keeps embedded zero bytes.
std::string import_column_text(sqlite3_stmt *s, int column) {
  const unsigned char *text = sqlite3_column_text(s, column);
  return text ? std::string(reinterpret_cast<const char *>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
              : std::string();
}

// Runs a query and hands each row to `row`; the result code of the failing step, or
// SQLITE_DONE.
template <class Row>
int query(sqlite3 *db, const char *sql, Row &&row) {
  sqlite3_stmt *raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  // Ownership is taken before the result check so that each return path finalizes the statement.
  // After a failed prepare the pointer is null, which finalize ignores.
  ImportStatement statement(raw);
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) row(raw);
  // A full run ends in SQLITE_DONE, never SQLITE_OK, so callers must compare with SQLITE_DONE.
  // Rows handed over before a failing step have already been processed by then.
  return rc;
}

// Owned copies of the columns, since the pointers SQLite returns are valid only until the next
// step or finalize.
struct CcSwitchRow {
  std::string app_type;
  std::string name;
  std::string settings_config;
};

// Picks the entry reader by app type for the three known types and by the shape of the config for
// the rest. `options` is tested before `api_backend` and `api_key`, so an entry with both goes to
// the options reader. Whatever matches nothing comes back with `unsupported` set, so it is still
// listed.
ImportCandidate cc_switch_candidate(const std::string &app_type, const std::string &name, const json &config) {
  if (app_type == "claude") return read_claude_env_entry(name, config);
  if (app_type == "codex") {
    const json *auth = base::json_member(config, "auth");
    return read_codex_toml_entry(name, base::json_text_member(config, "config"), auth ? *auth : json::object());
  }
  ImportCandidate c;
  c.name = name;
  if (app_type == "gemini")
    c.unsupported = "原生 Gemini 协议暂不支持导入";
  else if (base::json_member(config, "options") != nullptr)
    return read_options_entry(name, config);
  else if (base::json_member(config, "api_backend") || base::json_member(config, "api_key"))
    return read_grok_build_entry(name, config);
  else
    c.unsupported = "CC Switch 条目格式不受支持";
  return c;
}

// Parses one stored config and classifies it. Text that is not JSON gives an unsupported item
// under the row's name, so one damaged row does not cost the user the other rows.
ImportItem cc_switch_item(const std::string &app_type, const std::string &name, const std::string &settings_config,
                          const std::set<int> &ports) {
  auto config = base::try_parse_json(settings_config);
  if (!config) {
    ImportCandidate c;
    c.name = name;
    c.unsupported = "此条目 JSON 无法解析";
    return classify_import_candidate("cc-switch", c, ports);
  }
  return classify_import_candidate("cc-switch", cc_switch_candidate(app_type, name, *config), ports);
}

// Reads the providers table inside one read transaction, so the column check, the proxy ports and
// the rows come from the same snapshot even if another process writes meanwhile. Rows are copied
// out first and classified after the transaction ends.
Result<std::vector<ImportItem>> read_cc_switch_database(const fs::path &path) {
  struct stat st {};
  // stat follows symbolic links, and this turns away directories, devices and missing paths before
  // SQLite sees them. The open below adds SQLITE_OPEN_NOFOLLOW, so a path that is a link passes
  // here but fails there.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kCcSwitchDatabaseUnreadable);
  if (static_cast<std::uintmax_t>(st.st_size) > kCcSwitchDatabaseLimit) return fail(kCcSwitchDatabaseTooLarge);
  sqlite3 *raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite usually hands back a handle even when opening fails, and it must still be closed, so
  // the owner is set up before the result is checked.
  ImportDatabase db(raw);
  if (opened != SQLITE_OK) return fail(kCcSwitchDatabaseOpenFailed);
  // Without extended codes SQLite would report plain SQLITE_READONLY, and the
  // SQLITE_READONLY_ROLLBACK test in `refused` could never match.
  sqlite3_extended_result_codes(raw, 1);
  // A zero timeout means no waiting: a lock held by another process is reported at once.
  sqlite3_busy_timeout(raw, 0);

  // Maps a failed first access to a message. The rollback case needs the full extended code, so it
  // is compared unmasked and first. The others keep only the low byte, which is the primary code:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
  auto refused = [](int rc) -> Error {
    if (rc == SQLITE_READONLY_ROLLBACK) return fail(kCcSwitchDatabaseUnfinishedTransaction);
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || (rc & 0xff) == SQLITE_CANTOPEN)
      return fail(kCcSwitchDatabaseBusy);
    return fail(kCcSwitchUnreadable);
  };
  if (int rc = sqlite3_exec(raw, "BEGIN DEFERRED", nullptr, nullptr, nullptr); rc != SQLITE_OK) return refused(rc);
  // BEGIN DEFERRED takes no lock by itself. Reading the schema version is the first real access,
  // so a lock or an unfinished journal shows up here, where `refused` can name it, and the
  // snapshot starts here.
  if (int rc = query(raw, "PRAGMA schema_version", [](sqlite3_stmt *) {}); rc != SQLITE_DONE) return refused(rc);
  bool has_meta = false;
  if (query(raw, "SELECT name FROM pragma_table_info('providers') WHERE name='meta'",
            [&](sqlite3_stmt *) { has_meta = true; }) != SQLITE_DONE)
    return fail(kCcSwitchDatabaseUnsupported);
  // An installation that never set up the proxy has no such table: no ports then.
  std::set<int> ports;
  (void)query(raw, "SELECT DISTINCT listen_port FROM proxy_config",
              [&](sqlite3_stmt *s) { ports.insert(sqlite3_column_int(s, 0)); });
  std::vector<CcSwitchRow> rows;
  // Both forms yield the same five columns in the same order, because the row callback reads
  // columns 1 to 3 by position. LIMIT 1001 is kImportEntryLimit plus one: 1000 rows are accepted,
  // and a 1001st proves there are too many without reading the rest. Change the number together
  // with the constant.
  const char *select =
      has_meta ? "SELECT id,app_type,name,settings_config,meta FROM providers ORDER BY app_type,id LIMIT 1001"
               : "SELECT id,app_type,name,settings_config,'{}' FROM providers ORDER BY app_type,id LIMIT 1001";
  if (query(raw, select, [&](sqlite3_stmt *s) {
        rows.push_back({import_column_text(s, 1), import_column_text(s, 2), import_column_text(s, 3)});
      }) != SQLITE_DONE)
    return fail(kCcSwitchProvidersUnreadable);
  // Ends the snapshot before the slower classification. The earlier error returns skip this and
  // leave it to closing the connection, which rolls the transaction back.
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  if (rows.size() > kImportEntryLimit) return fail(kImportEntryLimitReached);
  std::vector<ImportItem> items;
  for (const CcSwitchRow &row : rows)
    items.push_back(cc_switch_item(row.app_type, row.name, row.settings_config, ports));
  return items;
}

// The older JSON form: {"<app type>": {"providers": {"<id>": {"name", "settingsConfig"}}}}.
Result<std::vector<ImportItem>> read_cc_switch_json(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto value, read_client_json_file(path));
  if (!value.is_object()) return fail(kCcSwitchConfigUnsupported);
  std::vector<ImportItem> items;
  // Tells a file with an empty `providers` map, which is a valid empty import, from a file where
  // no app has such a map, which is not this format at all.
  bool any = false;
  for (const auto &[app_type, app] : value.items()) {
    const json *providers = base::json_member(app, "providers");
    if (providers == nullptr) continue;
    if (!providers->is_object()) return fail(kCcSwitchConfigUnsupported);
    any = true;
    for (const auto &[id, entry] : providers->items()) {
      // Checked before adding, so exactly 1000 entries pass and the next one fails the whole read.
      if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
      std::string name(base::json_text_member(entry, "name"));
      if (name.empty()) name = id;
      const json *config = base::json_member(entry, "settingsConfig");
      // This form is read without any proxy ports, so the set is empty. A missing `settingsConfig`
      // is treated as an empty object and still gives an item.
      items.push_back(classify_import_candidate(
          "cc-switch", cc_switch_candidate(app_type, name, config ? *config : json::object()), {}));
    }
  }
  if (!any) return fail(kCcSwitchConfigUnsupported);
  return items;
}

// A key may be a bare string or an object. For an object, `key` wins and `value` is used only when
// `key` gives no text.
std::string key_text(const json &key) {
  if (key.is_string()) return key.get<std::string>();
  std::string text(base::json_text_member(key, "key"));
  return text.empty() ? std::string(base::json_text_member(key, "value")) : text;
}

// Null, {} and [] count as empty here. Any other value counts as content, including false, 0 and
// an empty string.
bool non_empty_member(const json &object, const char *name) {
  const json *member = base::json_member(object, name);
  return member != nullptr && !member->is_null() && !(member->is_object() && member->empty()) &&
         !(member->is_array() && member->empty());
}

// Only real booleans count, so "enabled": "false" as a string does not switch an entry off. Either
// flag is enough: with enabled true and disabled true the entry is off.
bool switched_off(const json &entry) {
  const json *enabled = base::json_member(entry, "enabled");
  const json *disabled = base::json_member(entry, "disabled");
  return (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) ||
         (disabled != nullptr && disabled->is_boolean() && disabled->get<bool>());
}

// Builds the item for a login that was identified. The fingerprint covers the source and the login
// id but not the name, so renaming the login leaves it unchanged. For logins `key` holds the login
// id, not an API key.
ImportItem login_item(std::string_view source, const ImportedLogin &login, bool paused,
                      const ImportLoginChecks &checks) {
  ImportItem item;
  item.fingerprint = base::sha256_hex(std::string(source) + "\nlogin\n" + login.login_id);
  item.name = login.name;
  item.account_kind = login.account_kind;
  item.registration = login.registration;
  item.key = login.login_id;
  auto usable =
      checks.check_imported_login ? checks.check_imported_login(login) : Status(fail(kSubscriptionKindUnsupported));
  // A login that fails the check is listed as needs-login even when it was paused, since the
  // paused state is looked at only for usable logins. An unset callback counts as a failed check.
  if (!usable.ok()) {
    item.status = "needs-login";
    item.reason = usable.error();
  } else {
    item.status = paused ? "paused" : "new";
    item.reason = "复用来源登录，原应用继续负责续期；移除仅解除关联";
  }
  return item;
}

// Builds the item for a login that could not be identified. There is no login id to hash, so the
// fingerprint rests on the name, and callers must pass names that differ within a source. The name
// is hashed before it is moved from.
ImportItem refused_login(std::string_view source, std::string name, const std::string &message) {
  ImportItem item;
  item.fingerprint = base::sha256_hex(std::string(source) + "\nrefused\n" + name);
  item.name = std::move(name);
  item.status = "unsupported";
  item.reason = message;
  return item;
}

// A client file as JSON, or as JSON with comments for ".jsonc".
Result<json> read_json_or_jsonc(const fs::path &path) {
  // The match is on the exact extension, so comments are accepted only in files ending in
  // ".jsonc".
  if (path.extension() != ".jsonc") return read_client_json_file(path);
  TSY_ASSIGN_OR_RETURN(auto text, read_import_file(path, kImportJsonLimit));
  auto value = jsonc_to_value(text);
  if (!value.ok()) return fail(store::kClientJsonUnparsable);
  return value;
}

// Adds one classified candidate, or fails at the limit. It passes no proxy ports, because those
// come only from the CC Switch database.
Status push(std::vector<ImportItem> &items, std::string_view source, const ImportCandidate &c) {
  if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
  items.push_back(classify_import_candidate(source, c, {}));
  return {};
}

// An empty member falls back just as a missing one does, so items do not end up with a blank name
// while the fallback has one.
std::string name_or(const json &entry, const char *member, const std::string &fallback) {
  std::string name(base::json_text_member(entry, member));
  return name.empty() ? fallback : name;
}

// Lists every provider in the TOML, not just the one `model_provider` selects. The file is parsed
// here to find the provider ids, then the whole text goes to read_codex_toml_entry once per id.
// The auth argument is an empty object, so no key is taken from a login file. No `model_providers`
// table means an empty list, not an error.
Result<std::vector<ImportItem>> read_codex_client(const fs::path &path) {
  std::vector<ImportItem> items;
  auto text = read_import_file(path, kImportJsonLimit);
  if (!text.ok()) return fail(kCodexConfigUnreadable);
  auto document = parse_codex_toml(*text);
  if (!document.ok()) return fail(kCodexTomlUnparsable);
  auto providers = document->get({"model_providers"});
  if (!providers) return items;
  if (providers->kind != TomlItem::Kind::Table) return fail(kClientProvidersUnsupported);
  for (const TomlMember &m : providers->members) {
    if (m.key == "tessary") continue;  // this application's own route
    TSY_TRY(push(items, "codex", read_codex_toml_entry({}, *text, json::object(), m.key)));
  }
  return items;
}

// Gives at most one item. Settings without any of the three connection variables are an ordinary
// setup with nothing to import, so the result is empty. An `env` that is not an object is an
// error.
Result<std::vector<ImportItem>> read_claude_client(const fs::path &path) {
  std::vector<ImportItem> items;
  TSY_ASSIGN_OR_RETURN(auto value, read_client_json_file(path));
  if (!value.is_object()) return fail(kClaudeConfigUnsupported);
  const json *env = base::json_member(value, "env");
  if (env == nullptr) return items;
  if (!env->is_object()) return fail(kClaudeConfigUnsupported);
  if (!base::json_member(*env, "ANTHROPIC_BASE_URL") && !base::json_member(*env, "ANTHROPIC_AUTH_TOKEN") &&
      !base::json_member(*env, "ANTHROPIC_API_KEY"))
    return items;
  TSY_TRY(push(items, "claude", read_claude_env_entry("Claude Code", value)));
  return items;
}

// OpenCode's (and MiMo Code's) `provider` map in the options form, or the newer
// `providers` map in the package form.
Result<std::vector<ImportItem>> read_opencode_client(const std::string &source, const json &value) {
  std::vector<ImportItem> items;
  // Both maps may be present, and then both are read, the older one first. Their types are checked
  // up front, so a bad `providers` fails before anything in `provider` is read.
  const json *older = base::json_member(value, "provider");
  const json *newer = base::json_member(value, "providers");
  if ((older && !older->is_object()) || (newer && !newer->is_object())) return fail(kClientProvidersUnsupported);
  if (older)
    for (const auto &[id, entry] : older->items()) {
      // This application's own entry is skipped here and in the readers below, so that an import
      // does not offer its own route back as a new connection.
      if (id == "tessary") continue;
      TSY_TRY(import_json_settings_entries(items, source, name_or(entry, "name", id), entry));
    }
  if (newer)
    for (const auto &[id, entry] : newer->items()) {
      if (id == "tessary") continue;
      TSY_TRY(push(items, source, read_package_entry(name_or(entry, "name", id), entry)));
    }
  return items;
}

// Pi's models.json: `providers` by id with `baseUrl`, `api`, `apiKey`.
Result<std::vector<ImportItem>> read_pi_client(const json &value) {
  std::vector<ImportItem> items;
  const json *providers = base::json_member(value, "providers");
  if (providers == nullptr) return items;
  if (!providers->is_object()) return fail(kClientProvidersUnsupported);
  for (const auto &[id, entry] : providers->items()) {
    if (id == "tessary") continue;
    const std::string api(base::json_text_member(entry, "api"));
    // Rewrites the entry into the options form so that read_options_entry can do the rest. An
    // entry with api "openai-completions" becomes {"options": {"baseURL", "apiKey"}, "apiFormat":
    // "openai_chat"}. Absent members are passed on as null.
    json options_form = {{"options",
                          {{"baseURL", base::json_member_or_null(entry, "baseUrl")},
                           {"apiKey", base::json_member_or_null(entry, "apiKey")}}}};
    if (api == "openai-completions")
      options_form["apiFormat"] = "openai_chat";
    else if (api == "openai-responses")
      options_form["apiFormat"] = "openai_responses";
    else if (api == "anthropic-messages")
      options_form["apiFormat"] = "anthropic_messages";
    else if (api.starts_with("google"))
      options_form["apiFormat"] = "gemini";
    else
      options_form["apiFormat"] = "other";
    // Model ids become object keys with empty values, so an id listed twice appears once. Without
    // a list, `models` is left out entirely.
    if (const json *models = base::json_member(entry, "models"); models && models->is_array())
      for (const json &m : *models)
        options_form["models"][std::string(base::json_text_member(m, "id"))] = json::object();
    TSY_TRY(import_json_settings_entries(items, "pi", id, options_form));
  }
  return items;
}

// Crush: `providers` by id with `type`, `base_url`, `api_key`.
Result<std::vector<ImportItem>> read_crush_client(const json &value) {
  std::vector<ImportItem> items;
  const json *providers = base::json_member(value, "providers");
  if (providers == nullptr) return items;
  if (!providers->is_object()) return fail(kClientProvidersUnsupported);
  for (const auto &[id, entry] : providers->items()) {
    if (id == "tessary") continue;
    const std::string type(base::json_text_member(entry, "type"));
    ImportCandidate c;
    c.name = name_or(entry, "name", id);
    c.base_url = base::json_text_member(entry, "base_url");
    c.key = base::json_text_member(entry, "api_key");
    // Both OpenAI types mean chat completions here, whereas in the Droid reader "openai" means the
    // responses adapter.
    if (type == "openai-compat" || type == "openai")
      c.adapter = "chat-completions";
    else if (type == "anthropic")
      c.adapter = "anthropic-messages";
    else if (type == "gemini")
      c.unsupported = "原生 Gemini 协议暂不支持导入";
    else
      c.unsupported = "此接口协议暂不支持导入";
    // Gives a specific reason for a key that the client would look up at run time. An empty key
    // and one starting with "$" do not get this reason and go to classification as they are.
    if (!c.unsupported && !c.key.empty() && !c.key.starts_with("$") && !is_literal_secret(c.key))
      c.unsupported = "密钥来自环境变量或命令，请手动配置";
    TSY_TRY(push(items, "crush", c));
  }
  return items;
}

// Droid: `customModels`, each with `model`, `baseUrl`, `apiKey`, `provider`.
Result<std::vector<ImportItem>> read_droid_client(const json &value) {
  std::vector<ImportItem> items;
  const json *models = base::json_member(value, "customModels");
  if (models == nullptr) return items;
  if (!models->is_array()) return fail(kDroidCustomModelsUnsupported);
  for (const json &entry : *models) {
    // One entry that is not an object fails the whole file, in contrast to an unknown `provider`,
    // which only marks its own item.
    if (!entry.is_object()) return fail(kDroidCustomModelsUnsupported);
    if (base::json_text_member(entry, "id").starts_with("custom:tessary/")) continue;
    const std::string provider(base::json_text_member(entry, "provider"));
    ImportCandidate c;
    c.name = name_or(entry, "displayName", std::string(base::json_text_member(entry, "model")));
    c.base_url = base::json_text_member(entry, "baseUrl");
    c.key = base::json_text_member(entry, "apiKey");
    c.models.emplace_back(base::json_text_member(entry, "model"));
    if (provider == "generic-chat-completion-api")
      c.adapter = "chat-completions";
    else if (provider == "openai")
      c.adapter = "responses";
    else if (provider == "anthropic")
      c.adapter = "anthropic-messages";
    else
      c.unsupported = "此接口协议暂不支持导入";
    TSY_TRY(push(items, "droid", c));
  }
  return items;
}

// CodeBuddy Code and WorkBuddy: models.json `models`, each with `url` (the chat
// completions address), `apiKey`, `vendor`.
Result<std::vector<ImportItem>> read_codebuddy_client(const std::string &source, const json &value) {
  std::vector<ImportItem> items;
  const json *models = base::json_member(value, "models");
  // The list is required here: a file without `models` is an error, not an empty import as with
  // most other clients.
  if (models == nullptr || !models->is_array()) return fail(kClientModelsListMissing);
  for (const json &entry : *models) {
    if (base::json_text_member(entry, "vendor") == "tessary") continue;
    ImportCandidate c;
    c.name = name_or(entry, "name", std::string(base::json_text_member(entry, "id")));
    c.base_url = base::json_text_member(entry, "url");
    constexpr std::string_view kChatPath = "/chat/completions";
    // The file stores the full request address, while a candidate holds the base URL. An address
    // ending in "/v1/chat/completions" is cut by the 17 characters of kChatPath and ends in "/v1".
    if (c.base_url.ends_with(kChatPath)) c.base_url.resize(c.base_url.size() - kChatPath.size());
    c.key = base::json_text_member(entry, "apiKey");
    c.adapter = "chat-completions";
    c.models.emplace_back(base::json_text_member(entry, "id"));
    TSY_TRY(push(items, source, c));
  }
  return items;
}

// Qwen Code: `modelProviders` by protocol, each a list of models with `baseUrl` and
// `envKey`, the key itself kept in the file's `env` under that name.
Result<std::vector<ImportItem>> read_qwen_client(const json &value) {
  std::vector<ImportItem> items;
  const json *providers = base::json_member(value, "modelProviders");
  if (providers == nullptr) return items;
  if (!providers->is_object()) return fail(kQwenModelProvidersUnsupported);
  const json &env = base::json_member_or_null(value, "env");
  for (const auto &[id, list] : providers->items()) {
    if (id == "tessary") continue;
    if (!list.is_array()) return fail(kQwenModelProviderEntryUnsupported);
    for (const json &entry : list) {
      if (!entry.is_object()) return fail(kQwenModelProviderEntryUnsupported);
      ImportCandidate c;
      c.name = name_or(entry, "name", std::string(base::json_text_member(entry, "id")));
      c.base_url = base::json_text_member(entry, "baseUrl");
      const std::string env_key(base::json_text_member(entry, "envKey"));
      // `envKey` is a name, not the key. With envKey "MY_KEY" the key is the text under "MY_KEY"
      // in the file's own `env`; the process environment is not consulted.
      c.key = base::json_text_member(env, env_key);
      c.models.emplace_back(base::json_text_member(entry, "id"));
      const std::string wire(base::json_text_member(entry, "wireApi"));
      // Order matters: `wireApi` is tested before the "gemini" id, so an entry in the gemini list
      // with wireApi "responses" is imported, and only one without a supported wire is refused.
      // Any other protocol id falls back to chat completions.
      if (id == "anthropic" || wire == "anthropic-messages")
        c.adapter = "anthropic-messages";
      else if (wire == "responses")
        c.adapter = "responses";
      else if (id == "gemini")
        c.unsupported = "原生 Gemini 协议暂不支持导入";
      else
        c.adapter = "chat-completions";
      // A name that `env` does not resolve gets this reason. An entry with no `envKey` at all goes
      // on to classification with an empty key.
      if (!c.unsupported && !env_key.empty() && c.key.empty()) c.unsupported = "密钥来自环境变量，请手动配置";
      TSY_TRY(push(items, "qwen-code", c));
    }
  }
  return items;
}

// Gemini CLI speaks only the native Gemini protocol: an API-key setup is shown as such.
Result<std::vector<ImportItem>> read_gemini_client(const json &value) {
  std::vector<ImportItem> items;
  // Any other sign-in type, or none, gives an empty list, as there is no API-key connection to
  // show.
  if (base::json_text_member(base::json_member_or_null(base::json_member_or_null(value, "security"), "auth"),
                             "selectedType") != "gemini-api-key")
    return items;
  ImportCandidate c;
  c.name = "Gemini CLI";
  c.unsupported = "原生 Gemini 协议暂不支持导入";
  TSY_TRY(push(items, "gemini-cli", c));
  return items;
}

}  // namespace

// Adds one item from an entry in the options form and leaves the vector unchanged on failure. The
// OpenCode and Pi readers above also go through it.
Status import_json_settings_entries(std::vector<ImportItem> &items, std::string_view source, std::string name,
                                    const json &value) {
  if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
  items.push_back(classify_import_candidate(source, read_options_entry(std::move(name), value), {}));
  return {};
}

// Chooses the reader by extension alone, without looking at the content. The comparison is
// case-sensitive, so ".DB" is refused.
Result<std::vector<ImportItem>> read_cc_switch_source(const fs::path &path) {
  const std::string ext = path.extension().string();
  if (ext == ".db" || ext == ".sqlite" || ext == ".sqlite3") return read_cc_switch_database(path);
  if (ext == ".json") return read_cc_switch_json(path);
  return fail(kCcSwitchConfigUnsupported);
}

Result<std::vector<ImportItem>> read_vudozi_providers(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto value, read_client_json_file(path));
  // The file may be a bare array of providers or an object holding it under `providers`.
  const json *providers = value.is_array() ? &value : base::json_member(value, "providers");
  if (providers == nullptr || !providers->is_array()) return fail(kVudoziProvidersMissing);
  std::vector<ImportItem> items;
  for (const json &provider : *providers) {
    const json *keys = base::json_member(provider, "keys");
    // Checked for each provider before its keys are expanded, so an oversized list fails the read
    // early.
    if (keys != nullptr && keys->is_array() && keys->size() > kImportKeysPerProvider)
      return fail(kTooManyKeysPerProvider);
    ImportCandidate c;
    c.name = base::json_text_member(provider, "name");
    c.base_url = base::json_text_member(provider, "baseUrl");
    c.paused = switched_off(provider);
    const std::string protocol(base::json_text_member(provider, "keyProtocol"));
    if (protocol == "chat")
      c.adapter = "chat-completions";
    else if (protocol == "anthropic")
      c.adapter = "anthropic-messages";
    else if (protocol.empty() || protocol == "responses")
      c.adapter = "responses";
    else if (protocol == "gemini")
      c.unsupported = "原生 Gemini 协议暂不支持导入";
    else
      c.unsupported = "此接口协议暂不支持导入";
    // Extra headers or body fields would be lost on import, so the entry is refused instead of
    // being added incomplete. An earlier protocol reason is kept.
    if (!c.unsupported && (non_empty_member(provider, "headers") || non_empty_member(provider, "extraBody")))
      c.unsupported = "含自定义请求头或请求体，暂不支持完整导入";
    std::vector<const json *> each;
    if (keys != nullptr && keys->is_array())
      for (const json &k : *keys) each.push_back(&k);
    if (each.empty()) each.push_back(nullptr);  // shown once, as having no key
    // One item per key: a provider with three keys gives three items with the same name and
    // address. The pointers refer into `value`, which outlives the loop.
    for (const json *k : each) {
      if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
      // Each key works on its own copy, so a paused key does not pause the ones after it. A paused
      // provider pauses all of its keys.
      ImportCandidate one = c;
      if (k != nullptr) {
        one.key = key_text(*k);
        one.paused = c.paused || switched_off(*k);
      }
      items.push_back(classify_import_candidate("vudozi", one, {}));
    }
  }
  return items;
}

// Lists Codex and ChatGPT logins. Hidden logins and other agents are skipped before the limit
// check, so they do not count towards it.
Result<std::vector<ImportItem>> read_vudozi_logins(const fs::path &path, const ImportLoginChecks &checks) {
  TSY_ASSIGN_OR_RETURN(auto value, read_client_json_file(path));
  if (!value.is_array()) return fail(kVudoziAccountsMissing);
  std::vector<ImportItem> items;
  for (const json &login : value) {
    const json *hidden = base::json_member(login, "hidden");
    if (hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) continue;
    const std::string agent(base::json_text_member(login, "agent"));
    if (agent != "codex" && agent != "chatgpt-api") continue;
    if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
    const json *paused = base::json_member(login, "paused");
    const json *on = base::json_member(login, "on");
    // Either flag is enough to mark a login paused. When both are missing or not booleans, the
    // login counts as active.
    const bool off = (paused != nullptr && paused->is_boolean() && paused->get<bool>()) ||
                     (on != nullptr && on->is_boolean() && !on->get<bool>());
    auto identity = checks.imported_identity
                        ? checks.imported_identity(path, agent, login, base::json_member_or_null(login, "auth"))
                        : Result<ImportedLogin>(fail(kSubscriptionKindUnsupported));
    if (!identity.ok()) {
      // The position is part of the name so that refusals get different fingerprints: a refused
      // codex login after two listed items becomes "codex-2".
      items.push_back(refused_login("vudozi-accounts", agent + "-" + std::to_string(items.size()), identity.error()));
      continue;
    }
    items.push_back(login_item("vudozi-accounts", *identity, off, checks));
  }
  return items;
}

Result<std::vector<ImportItem>> read_older_settings(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto value, read_client_json_file(path));
  if (!value.is_object()) return fail(kOlderSettingsUnsupported);
  const json *providers = base::json_member(value, "providers");
  // When `providers` exists, only the list inside it is used and a top-level `connections` is
  // ignored. Neither present, or an empty list, means no services; `providers` without a list is
  // an unsupported file.
  const json *connections =
      providers ? base::json_member(*providers, "connections") : base::json_member(value, "connections");
  if (providers == nullptr && connections == nullptr) return fail(kOlderSettingsNoServices);
  if (connections == nullptr || !connections->is_array()) return fail(kOlderSettingsUnsupported);
  if (connections->empty()) return fail(kOlderSettingsNoServices);
  std::vector<ImportItem> items;
  for (const json &entry : *connections) {
    if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
    auto provider = store::read_provider(entry);
    // One entry that read_provider rejects fails the whole import, so the list is either complete
    // or not given.
    if (!provider.ok()) return fail(kOlderSettingsUnsupported);
    ImportCandidate c;
    c.name = provider->display_name.empty() ? provider->id : provider->display_name;
    c.base_url = provider->base_url;
    c.key = provider->bearer_token;
    // "auto" is not an adapter a candidate can carry, so it becomes "responses", as does an empty
    // value.
    c.adapter = provider->adapter == "auto" || provider->adapter.empty() ? "responses" : provider->adapter;
    if (!provider->codex_model.empty()) c.models.push_back(provider->codex_model);
    // Such an entry relies on a subscription account and not on a key of its own, so it is listed
    // with a request to sign in again.
    if (!provider->subscription_account_id.empty()) c.unsupported = "此条目需要重新登录订阅账号";
    items.push_back(classify_import_candidate("tessary", c, {}));
  }
  return items;
}

// Gives exactly one item on success: either a ChatGPT login or an API key connection.
Result<std::vector<ImportItem>> read_codex_auth(const fs::path &path, const ImportLoginChecks &checks) {
  TSY_ASSIGN_OR_RETURN(auto value, read_client_json_file(path));
  if (!value.is_object()) return fail(kImportFormatUnrecognised);
  std::vector<ImportItem> items;
  const std::string mode(base::json_text_member(value, "auth_mode"));
  const json *tokens = base::json_member(value, "tokens");
  // With no `auth_mode`, a `tokens` object decides for the login. With any other mode, such as an
  // API key one, leftover tokens are ignored and the key path below is taken.
  if (mode == "chatgpt" || (mode.empty() && tokens != nullptr && tokens->is_object())) {
    auto identity = checks.imported_identity ? checks.imported_identity(path, "codex-auth", json::object(), value)
                                             : Result<ImportedLogin>(fail(kSubscriptionKindUnsupported));
    if (!identity.ok())
      items.push_back(refused_login("codex-auth", "ChatGPT", identity.error()));
    else
      items.push_back(login_item("codex-auth", *identity, false, checks));
    return items;
  }
  ImportCandidate c;
  c.name = "OpenAI";
  // The file holds a key but no address, so the public OpenAI endpoint is filled in.
  c.base_url = "https://api.openai.com/v1";
  c.adapter = "responses";
  c.key = base::json_text_member(value, "OPENAI_API_KEY");
  items.push_back(classify_import_candidate("codex-auth", c, {}));
  return items;
}

// Codex is handled before the shared parse because its file is TOML and would fail as JSON. The
// clients after that line accept JSON or ".jsonc". An unknown client name is reported only after
// its file has parsed, so a broken file gives the parse error first.
Result<std::vector<ImportItem>> read_client_config_source(std::string_view client, const fs::path &path) {
  if (client == "codex") return read_codex_client(path);
  if (client == "claude") return read_claude_client(path);
  TSY_ASSIGN_OR_RETURN(auto value, read_json_or_jsonc(path));
  const std::string source(client);
  if (client == "opencode" || client == "mimo-code") return read_opencode_client(source, value);
  if (client == "pi") return read_pi_client(value);
  if (client == "crush") return read_crush_client(value);
  if (client == "droid") return read_droid_client(value);
  if (client == "codebuddy-code" || client == "workbuddy") return read_codebuddy_client(source, value);
  if (client == "qwen-code") return read_qwen_client(value);
  if (client == "gemini-cli") return read_gemini_client(value);
  return fail(kClientConfigImportUnsupported);
}

}  // namespace tessary::clients
