/*
 * Turns the connections and logins found in other tools' files into lists of ImportItem. Each
 * reader loads its source under a size limit, checks the outer shape and builds an ImportCandidate
 * for each entry, which classify_import_candidate turns into an item; subscription logins go
 * through the callbacks in ImportLoginChecks instead. A source that cannot be read or has the
 * wrong outer shape fails as a whole, while many entries that cannot be used become items carrying
 * a reason, so the preview can still show them. A list longer than kImportEntryLimit is refused,
 * not cut short.
 */
#include "clients/import_sources.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex_toml.hpp"
#include "clients/jsonc_editor.hpp"
#include "store/settings.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr const char *kCcSwitchUnreadable = "CC Switch 数据库暂不可读";

struct SqliteCloser {
  // sqlite3_close_v2 accepts null, and it defers the real close until open statements are
  // finalized, so the order of destruction does not matter.
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StatementCloser {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Copies the column, because SQLite's pointer is valid only until the next step or the finalize. A
// NULL column becomes an empty string.
std::string column_text(sqlite3_stmt *s, int column) {
  // The text is fetched before its byte count, so that the count belongs to the UTF-8 form. Using
  // that count instead of a terminator keeps text with embedded zero bytes whole.
  const unsigned char *text = sqlite3_column_text(s, column);
  return text ? std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
              : std::string();
}

// Runs a query and hands each row to `row`; the result code of the failing step, or
// SQLITE_DONE.
template <class Row>
int query(sqlite3 *db, const char *sql, Row &&row) {
  sqlite3_stmt *raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  // Takes ownership before the result is checked; a failed prepare leaves the pointer null, and
  // finalizing null does nothing.
  Statement statement(raw);
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) row(raw);
  return rc;
}

// Owned copies of one provider row, so that the rows can be classified after the transaction has
// ended.
struct CcSwitchRow {
  std::string app_type;
  std::string name;
  std::string settings_config;
};

// Chooses the entry reader by app type, for both the database and the JSON form. Any other type
// except gemini is judged by its shape: a config with an `options` member is read as an options
// entry, and the rest become unsupported candidates that keep their name.
ImportCandidate cc_switch_candidate(const std::string &app_type, const std::string &name, const json &config) {
  if (app_type == "claude") return read_claude_env_entry(name, config);
  if (app_type == "codex") {
    const json *auth = base::json_member(config, "auth");
    return read_codex_toml_entry(name, base::json_text_member(config, "config"), auth ? *auth : json::object());
  }
  ImportCandidate c;
  c.name = name;
  if (app_type == "gemini") c.unsupported = "原生 Gemini 协议暂不支持导入";
  else if (base::json_member(config, "options") != nullptr) return read_options_entry(name, config);
  else c.unsupported = "CC Switch 条目格式不受支持";
  return c;
}

// A row whose settings are not valid JSON still gives an item with the reason, so one damaged row
// does not hide the others.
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

Result<std::vector<ImportItem>> read_cc_switch_database(const fs::path &path) {
  // stat follows links and SQLITE_OPEN_NOFOLLOW below does not, so a link to a regular file passes
  // this check and is then refused by the open.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("无法读取 CC Switch 数据库");
  // A file of exactly 128 << 20 = 134217728 bytes still passes; one byte more is refused.
  if (static_cast<std::uintmax_t>(st.st_size) > kCcSwitchDatabaseLimit) return fail("CC Switch 数据库超过 128 MB 上限");
  sqlite3 *raw = nullptr;
  // Without the create flag a missing file is an error, not a new empty database.
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite usually hands back a handle even when opening fails, so it must be owned before the
  // result is checked or it would leak.
  Database db(raw);
  if (opened != SQLITE_OK) return fail("无法只读打开 CC Switch 数据库");
  // Needed to tell SQLITE_READONLY_ROLLBACK from the other read-only errors in `refused`; without
  // extended codes both arrive as plain SQLITE_READONLY.
  sqlite3_extended_result_codes(raw, 1);
  // No waiting: a locked database fails at once, and the message asks the user to close whatever
  // holds it.
  sqlite3_busy_timeout(raw, 0);

  // Turns a result code into the message for the user. The rollback case is compared in full
  // because it is an extended code, and it comes first as the one case where opening CC Switch
  // itself is the remedy.
  auto refused = [](int rc) -> Error {
    if (rc == SQLITE_READONLY_ROLLBACK)
      return fail("CC Switch 数据库有未完成的事务，请先打开 CC Switch 完成恢复后重新检测；原库未修改");
    // The low byte of an extended code is its primary code: SQLITE_BUSY_RECOVERY is 261, and 261 &
    // 0xff = 5, which is SQLITE_BUSY. Masking thus covers the variants of each of these codes.
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || (rc & 0xff) == SQLITE_CANTOPEN)
      return fail("CC Switch 数据库暂不可读，请关闭占用后重新检测；原库未修改");
    return fail(kCcSwitchUnreadable);
  };
  // One transaction around the queries makes them see the same state of the database, even if CC
  // Switch writes in between.
  if (int rc = sqlite3_exec(raw, "BEGIN DEFERRED", nullptr, nullptr, nullptr); rc != SQLITE_OK) return refused(rc);
  // BEGIN DEFERRED takes no lock by itself. This first real read does, so a lock or an unfinished
  // transaction shows up here, where `refused` can explain it, and not in a later query with a
  // general message. The value itself is not used.
  if (int rc = query(raw, "PRAGMA schema_version", [](sqlite3_stmt *) {}); rc != SQLITE_DONE) return refused(rc);
  bool has_meta = false;
  // A database without a providers table gives no rows here and no error; the SELECT further down
  // is what then fails.
  if (query(raw, "SELECT name FROM pragma_table_info('providers') WHERE name='meta'",
            [&](sqlite3_stmt *) { has_meta = true; }) != SQLITE_DONE)
    return fail("CC Switch 数据库格式不受支持");
  // An installation that never set up the proxy has no such table: no ports then.
  std::set<int> ports;
  (void)query(raw, "SELECT DISTINCT listen_port FROM proxy_config",
              [&](sqlite3_stmt *s) { ports.insert(sqlite3_column_int(s, 0)); });
  std::vector<CcSwitchRow> rows;
  // Naming a missing column would make the prepare fail, so a constant takes its place and both
  // forms have the same five columns. At most 1001 rows are fetched, so the size check below can
  // fire only while kImportEntryLimit is 1000 or less; raising it further means raising this LIMIT
  // too.
  const char *select = has_meta
                           ? "SELECT id,app_type,name,settings_config,meta FROM providers ORDER BY app_type,id LIMIT 1001"
                           : "SELECT id,app_type,name,settings_config,'{}' FROM providers ORDER BY app_type,id LIMIT 1001";
  if (query(raw, select, [&](sqlite3_stmt *s) {
        // The indexes follow the SELECT list: 0 is id, 1 app_type, 2 name and 3 settings_config.
        rows.push_back({column_text(s, 1), column_text(s, 2), column_text(s, 3)});
      }) != SQLITE_DONE)
    return fail("无法读取 CC Switch 服务列表");
  // Ends the read transaction before the rows are classified. Its result does not matter, since
  // nothing was changed and the rows are already copied.
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  if (rows.size() > kImportEntryLimit) return fail(kImportEntryLimitReached);
  std::vector<ImportItem> items;
  // The proxy's listen ports go along to the classification here; the other readers in the
  // document pass an empty set.
  for (const CcSwitchRow &row : rows) items.push_back(cc_switch_item(row.app_type, row.name, row.settings_config, ports));
  return items;
}

// The older JSON form: {"<app type>": {"providers": {"<id>": {"name", "settingsConfig"}}}}.
Result<std::vector<ImportItem>> read_cc_switch_json(const fs::path &path) {
  auto value = read_client_json_file(path);
  if (!value.ok()) return std::move(value).take_error();
  if (!value->is_object()) return fail("CC Switch 配置格式不受支持");
  std::vector<ImportItem> items;
  // Tells a file with no `providers` section at all, which is an error, from one whose sections
  // are empty, which gives an empty list.
  bool any = false;
  for (const auto &[app_type, app] : value->items()) {
    const json *providers = base::json_member(app, "providers");
    // Top-level members without `providers` are passed over, since other settings may stand beside
    // the app types.
    if (providers == nullptr) continue;
    if (!providers->is_object()) return fail("CC Switch 配置格式不受支持");
    any = true;
    for (const auto &[id, entry] : providers->items()) {
      if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
      std::string name(base::json_text_member(entry, "name"));
      if (name.empty()) name = id;
      const json *config = base::json_member(entry, "settingsConfig");
      items.push_back(classify_import_candidate(
          "cc-switch", cc_switch_candidate(app_type, name, config ? *config : json::object()), {}));
    }
  }
  if (!any) return fail("CC Switch 配置格式不受支持");
  return items;
}

// A key may be a bare string or an object. In an object `key` wins and `value` is used when `key`
// yields no text: {"key": "", "value": "k1"} gives "k1".
std::string key_text(const json &key) {
  if (key.is_string()) return key.get<std::string>();
  std::string text(base::json_text_member(key, "key"));
  return text.empty() ? std::string(base::json_text_member(key, "value")) : text;
}

// Null, {} and [] count as empty. Any other value counts as present, even "" or false, so an odd
// value leads to a refusal and is not silently dropped.
bool non_empty_member(const json &object, const char *name) {
  const json *member = base::json_member(object, name);
  return member != nullptr && !member->is_null() && !(member->is_object() && member->empty()) &&
         !(member->is_array() && member->empty());
}

// Accepts both spellings, `enabled: false` and `disabled: true`, and either one is enough. Members
// that are missing or not booleans leave the entry switched on.
bool switched_off(const json &entry) {
  const json *enabled = base::json_member(entry, "enabled");
  const json *disabled = base::json_member(entry, "disabled");
  return (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) ||
         (disabled != nullptr && disabled->is_boolean() && disabled->get<bool>());
}

// Builds the item for an identified login. A login that fails the usability check becomes
// "needs-login" whether or not it was paused; `paused` matters only for a usable one. Without a
// check callback the login counts as not usable.
ImportItem login_item(std::string_view source, const ImportedLogin &login, bool paused,
                      const ImportLoginChecks &checks) {
  ImportItem item;
  // Hashes the source and the login id, not the name, so renaming a login in its source keeps the
  // fingerprint. The middle word keeps it apart from the fingerprints of refused logins.
  item.fingerprint = base::sha256_hex(std::string(source) + "\nlogin\n" + login.login_id);
  item.name = login.name;
  item.account_kind = login.account_kind;
  item.registration = login.registration;
  // Holds the login's id, not a secret; the registration travels in its own field.
  item.key = login.login_id;
  auto usable = checks.check_imported_login ? checks.check_imported_login(login) : Status(fail("暂不支持此类订阅账号"));
  if (!usable.ok()) {
    item.status = "needs-login";
    item.reason = usable.error();
  } else {
    item.status = paused ? "paused" : "new";
    item.reason = "复用来源登录，原应用继续负责续期；移除仅解除关联";
  }
  return item;
}

ImportItem refused_login(std::string_view source, std::string name, const std::string &message) {
  ImportItem item;
  // There is no login id to hash here, so the name stands in for it and must differ between
  // refused logins of one source. It has to be hashed before the move below empties it.
  item.fingerprint = base::sha256_hex(std::string(source) + "\nrefused\n" + name);
  item.name = std::move(name);
  item.status = "unsupported";
  item.reason = message;
  return item;
}

}  // namespace

// Reads a regular file of at most `limit` bytes in one go, into a buffer sized from stat. An empty
// file gives an empty string and is no error.
Result<std::string> read_import_file(const fs::path &path, std::uintmax_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > limit)
    return fail("配置文件超过 8 MB 或不是普通文件");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("无法读取配置文件");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Catches a file that changed after stat: a short count means it shrank, and a byte left after
  // the expected end means it grew. Either way a half-written text is not passed on.
  if (in.gcount() != static_cast<std::streamsize>(text.size()) || in.peek() != std::char_traits<char>::eof())
    return fail("无法读取配置文件");
  return text;
}

Result<json> read_client_json_file(const fs::path &path) {
  auto text = read_import_file(path, kImportJsonLimit);
  if (!text.ok()) return std::move(text).take_error();
  auto value = base::try_parse_json(*text);
  if (!value) return fail("配置 JSON 无法解析，原文件已保留");
  return std::move(*value);
}

// The limit is checked before the append, so a refusal leaves `items` as it was.
Status import_json_settings_entries(std::vector<ImportItem> &items, std::string_view source, std::string name,
                                    const json &value) {
  if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
  items.push_back(classify_import_candidate(source, read_options_entry(std::move(name), value), {}));
  return {};
}

// Tests whether `path` lies under `root`, first by its parts as written and then by the resolved
// paths, so that a link inside the root cannot lead out of it. Whole parts are compared:
// /home/u/.codex2/a is not under /home/u/.codex, although the text begins the same.
bool client_config_has_path_prefix(const fs::path &path, const fs::path &root) {
  // The comparison below does not resolve "..", so /root/../other would pass it as being under
  // /root.
  for (const auto &part : path)
    if (part == "..") return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  std::error_code ec;
  // symlink_status looks at the link itself. A path that does not exist yet is judged by its parts
  // alone, while a dangling link goes on to canonical, which fails and refuses it.
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  auto rp = real_path.begin();
  for (auto r = real_root.begin(); r != real_root.end(); ++r, ++rp)
    if (rp == real_path.end() || *rp != *r) return false;
  return true;
}

// The extension alone picks the reader, and case counts: "x.db" is read as a database, "x.DB" is
// refused.
Result<std::vector<ImportItem>> read_cc_switch_source(const fs::path &path) {
  const std::string ext = path.extension().string();
  if (ext == ".db" || ext == ".sqlite" || ext == ".sqlite3") return read_cc_switch_database(path);
  if (ext == ".json") return read_cc_switch_json(path);
  return fail("CC Switch 配置格式不受支持");
}

// Gives one item for each key, not for each provider: a provider with three keys becomes three
// items with the same name, address and adapter.
Result<std::vector<ImportItem>> read_vudozi_providers(const fs::path &path) {
  auto value = read_client_json_file(path);
  if (!value.ok()) return std::move(value).take_error();
  // The list may be the document itself or its `providers` member.
  const json *providers = value->is_array() ? &*value : base::json_member(*value, "providers");
  if (providers == nullptr || !providers->is_array()) return fail("没有找到 Vudozi providers 列表");
  std::vector<ImportItem> items;
  for (const json &provider : *providers) {
    const json *keys = base::json_member(provider, "keys");
    if (keys != nullptr && keys->is_array() && keys->size() > kImportKeysPerProvider)
      return fail("单个服务商的 Key 超过 100 个上限");
    ImportCandidate c;
    c.name = base::json_text_member(provider, "name");
    c.base_url = base::json_text_member(provider, "baseUrl");
    c.paused = switched_off(provider);
    const std::string protocol(base::json_text_member(provider, "keyProtocol"));
    // A missing protocol is read as "responses"; an unknown one marks the provider unsupported
    // instead of guessing.
    if (protocol == "chat") c.adapter = "chat-completions";
    else if (protocol == "anthropic") c.adapter = "anthropic-messages";
    else if (protocol.empty() || protocol == "responses") c.adapter = "responses";
    else if (protocol == "gemini") c.unsupported = "原生 Gemini 协议暂不支持导入";
    else c.unsupported = "此接口协议暂不支持导入";
    // Runs only when no reason is set yet, so the protocol's message is kept. Custom headers or
    // body fields are refused because an import without them would behave differently from the
    // source.
    if (!c.unsupported && (non_empty_member(provider, "headers") || non_empty_member(provider, "extraBody")))
      c.unsupported = "含自定义请求头或请求体，暂不支持完整导入";
    std::vector<const json *> each;
    if (keys != nullptr && keys->is_array())
      for (const json &k : *keys) each.push_back(&k);
    if (each.empty()) each.push_back(nullptr);  // shown once, as having no key
    for (const json *k : each) {
      if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
      ImportCandidate one = c;
      if (k != nullptr) {
        one.key = key_text(*k);
        // A key is paused when either it or its provider is switched off.
        one.paused = c.paused || switched_off(*k);
      }
      items.push_back(classify_import_candidate("vudozi", one, {}));
    }
  }
  return items;
}

// Hidden logins and those of other agents are skipped before the limit is checked, so they do not
// use up room in the list.
Result<std::vector<ImportItem>> read_vudozi_logins(const fs::path &path, const ImportLoginChecks &checks) {
  auto value = read_client_json_file(path);
  if (!value.ok()) return std::move(value).take_error();
  if (!value->is_array()) return fail("没有找到 Vudozi 账号列表");
  std::vector<ImportItem> items;
  for (const json &login : *value) {
    const json *hidden = base::json_member(login, "hidden");
    if (hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) continue;
    const std::string agent(base::json_text_member(login, "agent"));
    if (agent != "codex" && agent != "chatgpt-api") continue;
    if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
    const json *paused = base::json_member(login, "paused");
    const json *on = base::json_member(login, "on");
    const bool off = (paused != nullptr && paused->is_boolean() && paused->get<bool>()) ||
                     (on != nullptr && on->is_boolean() && !on->get<bool>());
    auto identity = checks.imported_identity
                        ? checks.imported_identity(agent, base::json_member_or_null(login, "user"),
                                                   base::json_member_or_null(login, "auth"))
                        : Result<ImportedLogin>(fail("暂不支持此类订阅账号"));
    if (!identity.ok()) {
      // The number of items so far makes the name unique within the source: a refusal with two
      // items already listed is "codex-2". Without it two refused logins of one agent would share
      // a fingerprint.
      items.push_back(refused_login("vudozi-accounts", agent + "-" + std::to_string(items.size()), identity.error()));
      continue;
    }
    items.push_back(login_item("vudozi-accounts", *identity, off, checks));
  }
  return items;
}

// Looks for `connections` inside `providers`, or at the top level only when there is no
// `providers`. No list or an empty one is reported as nothing found, a list of the wrong type as
// an unsupported format. One entry that store::read_provider rejects fails the whole source.
Result<std::vector<ImportItem>> read_older_settings(const fs::path &path) {
  auto value = read_client_json_file(path);
  if (!value.ok()) return std::move(value).take_error();
  if (!value->is_object()) return fail("旧版 Tessary 配置格式不受支持，原文件已保留");
  const json *providers = base::json_member(*value, "providers");
  const json *connections = providers ? base::json_member(*providers, "connections")
                                      : base::json_member(*value, "connections");
  if (providers == nullptr && connections == nullptr) return fail("没有找到 Tessary 模型服务配置");
  if (connections == nullptr || !connections->is_array()) return fail("旧版 Tessary 配置格式不受支持，原文件已保留");
  if (connections->empty()) return fail("没有找到 Tessary 模型服务配置");
  std::vector<ImportItem> items;
  for (const json &entry : *connections) {
    if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
    auto provider = store::read_provider(entry);
    if (!provider.ok()) return fail("旧版 Tessary 配置格式不受支持，原文件已保留");
    ImportCandidate c;
    c.name = provider->display_name.empty() ? provider->id : provider->display_name;
    c.base_url = provider->base_url;
    c.key = provider->bearer_token;
    // "auto" and an empty adapter both become "responses", so the candidate names a concrete one.
    c.adapter = provider->adapter == "auto" || provider->adapter.empty() ? "responses" : provider->adapter;
    if (!provider->codex_model.empty()) c.models.push_back(provider->codex_model);
    // The connection depends on a subscription account, so it is listed with the reason instead of
    // being offered.
    if (!provider->subscription_account_id.empty()) c.unsupported = "此条目需要重新登录订阅账号";
    items.push_back(classify_import_candidate("tessary", c, {}));
  }
  return items;
}

Result<std::vector<ImportItem>> read_codex_auth(const fs::path &path, const ImportLoginChecks &checks) {
  auto value = read_client_json_file(path);
  if (!value.ok()) return std::move(value).take_error();
  if (!value->is_object()) return fail("无法识别配置格式，原文件已保留");
  std::vector<ImportItem> items;
  const std::string mode(base::json_text_member(*value, "auth_mode"));
  const json *tokens = base::json_member(*value, "tokens");
  // An explicit mode decides; without one, a `tokens` object marks a ChatGPT login. With any other
  // mode the file is read as an API key even when `tokens` is there.
  if (mode == "chatgpt" || (mode.empty() && tokens != nullptr && tokens->is_object())) {
    auto identity = checks.imported_identity ? checks.imported_identity("codex-auth", json::object(), *value)
                                             : Result<ImportedLogin>(fail("暂不支持此类订阅账号"));
    if (!identity.ok()) items.push_back(refused_login("codex-auth", "ChatGPT", identity.error()));
    else items.push_back(login_item("codex-auth", *identity, false, checks));
    return items;
  }
  ImportCandidate c;
  c.name = "OpenAI";
  c.base_url = "https://api.openai.com/v1";
  c.adapter = "responses";
  c.key = base::json_text_member(*value, "OPENAI_API_KEY");
  items.push_back(classify_import_candidate("codex-auth", c, {}));
  return items;
}

// A file without the section sought, or a Claude file without the relevant variables, gives an
// empty list and no error, because a client need not have a provider configured. A section of the
// wrong type is an error.
Result<std::vector<ImportItem>> read_client_config_source(std::string_view client, const fs::path &path) {
  std::vector<ImportItem> items;
  if (client == "codex") {
    auto text = read_import_file(path, kImportJsonLimit);
    if (!text.ok()) return fail("无法读取 Codex 配置");
    auto document = parse_codex_toml(*text);
    if (!document.ok()) return fail("Codex TOML 无法解析，原文件已保留");
    auto providers = document->get({"model_providers"});
    if (!providers) return items;
    if (providers->kind != TomlItem::Kind::Table) return fail("客户端 providers 格式不受支持");
    for (const TomlMember &m : providers->members) {
      if (m.key == "tessary") continue;  // this application's own route
      if (items.size() >= kImportEntryLimit) return fail(kImportEntryLimitReached);
      // read_codex_toml_entry takes the file's text and not the parsed table, so the text goes
      // along each time and the key says which provider is meant.
      items.push_back(classify_import_candidate("codex", read_codex_toml_entry({}, *text, json::object(), m.key), {}));
    }
    return items;
  }
  if (client == "claude") {
    auto value = read_client_json_file(path);
    if (!value.ok()) return std::move(value).take_error();
    if (!value->is_object()) return fail("Claude 配置格式不受支持，原文件已保留");
    const json *env = base::json_member(*value, "env");
    if (env == nullptr) return items;
    if (!env->is_object()) return fail("Claude 配置格式不受支持，原文件已保留");
    // `env` can hold unrelated variables; without one of these three there is no connection to
    // offer.
    if (!base::json_member(*env, "ANTHROPIC_BASE_URL") && !base::json_member(*env, "ANTHROPIC_AUTH_TOKEN") &&
        !base::json_member(*env, "ANTHROPIC_API_KEY"))
      return items;
    items.push_back(classify_import_candidate("claude", read_claude_env_entry("Claude Code", *value), {}));
    return items;
  }
  if (client == "opencode") {
    // A placeholder, as Result needs a value or an error from the start; both branches replace it.
    Result<json> value = fail("无法读取客户端配置");
    // Only the .jsonc form goes through the comment-aware reader.
    if (path.extension() == ".jsonc") {
      auto text = read_import_file(path, kImportJsonLimit);
      if (!text.ok()) return std::move(text).take_error();
      value = jsonc_to_value(*text);
      if (!value.ok()) return fail("配置 JSON 无法解析，原文件已保留");
    } else {
      value = read_client_json_file(path);
      if (!value.ok()) return std::move(value).take_error();
    }
    const json *providers = base::json_member(*value, "provider");
    if (providers == nullptr) return items;
    if (!providers->is_object()) return fail("客户端 providers 格式不受支持");
    for (const auto &[id, entry] : providers->items()) {
      // Skips this application's own route, as in the Codex branch, so that it is not offered as
      // an import of itself.
      if (id == "tessary") continue;
      std::string name(base::json_text_member(entry, "name"));
      TSY_TRY(import_json_settings_entries(items, "opencode", name.empty() ? id : name, entry));
    }
    return items;
  }
  return fail("此客户端配置格式暂不支持导入");
}

}  // namespace tessary::clients
