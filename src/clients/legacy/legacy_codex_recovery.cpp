/*
 * Takes Codex's config.toml off the older local gateway, guided by the state ledger and, where
 * present, the field ledger. recover_legacy_codex_direct checks both, parses the recorded and
 * current texts, and applies the restore steps to an in-memory copy. Values that match neither the
 * recorded text nor a gateway address are kept or stop the run, apart from the model selection,
 * which is overwritten when the ledger says it was promoted. commit then writes to disk in a fixed
 * order, so that earlier_recovery can tell whether an interrupted run had finished or must be
 * computed again.
 */
#include "clients/legacy/legacy_codex_recovery.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/codex_model_catalog.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::size_t kMaxCodexFields = 32;
// Counts ledger entries before repeated ids are merged.
constexpr std::size_t kMaxDirectProviders = 128;
constexpr std::size_t kMaxProviderId = 255;
// Used when the settings name no official model.
constexpr const char *kDefaultOfficialModel = "gpt-5.5";

std::string with_id(const char *before, const std::string &id, const char *after) {
  return std::string(before) + id + after;
}

// --- the field ledger ------------------------------------------------------------

struct LegacyField {
  std::string path;
  json before;
  json written;
};

struct FieldLedger {
  // Kept beside the parsed fields because backup and removal need the exact text that was read.
  LegacyLedger ledger;
  std::vector<LegacyField> fields;
};

Result<std::optional<FieldLedger>> read_field_ledger(const ClientWiringState &pilot) {
  TSY_ASSIGN_OR_RETURN(auto read, check_legacy_codex_ledger(pilot, kLegacyFieldLedger, {1}));
  if (!read.has_value()) return std::optional<FieldLedger>();
  // The move comes before the member lookup, so that the fields pointer refers into the copy that
  // out keeps.
  FieldLedger out{std::move(*read), {}};
  const json *fields = base::json_member(out.ledger.value, "fields");
  if (fields == nullptr || !fields->is_object() || fields->size() > kMaxCodexFields)
    return fail(kOldCodexFieldLedgerInvalid);
  // check_legacy_codex_field_value applies a value as well as validating it, so the checks run
  // against a throwaway document.
  TomlDocument scratch;
  for (const auto &[path, entry] : fields->items()) {
    const json *before = base::json_member(entry, "before");
    const json *written = base::json_member(entry, "written");
    // One bad entry rejects the whole ledger, so restore_fields can rely on both values of each
    // field.
    if (!is_legacy_owned_field_path(path) || before == nullptr || written == nullptr ||
        !check_legacy_codex_field_value(scratch, path, *before).ok() ||
        !check_legacy_codex_field_value(scratch, path, *written).ok())
      return fail(kOldCodexFieldsInvalid);
    out.fields.push_back({path, *before, *written});
  }
  return std::optional<FieldLedger>(std::move(out));
}

// No field ledger counts as success, so callers need no test of their own.
Status finish_field_ledger(const ClientWiringState &pilot, const std::optional<FieldLedger> &field) {
  if (!field) return {};
  TSY_TRY(backup_legacy_codex_ledger(pilot, kLegacyFieldLedger, field->ledger.text));
  return remove_legacy_codex_ledger(pilot, kLegacyFieldLedger, field->ledger.text);
}

// --- the state ledger ------------------------------------------------------------

struct StateLedger {
  // Its text is the exact file content, which commit and the removal compare with the file on
  // disk.
  LegacyLedger ledger;
  std::string original_content;
  std::string written_content;
  // A second earlier text that ledger_confirms accepts as proof of a direct address.
  std::optional<std::string> shared_original_content;
  bool official_selection_promoted = false;
  std::vector<LegacyDirectProvider> direct_providers;
  // The hash of the ledger text as it was before commit marked it; empty until a recovery has
  // begun.
  std::optional<std::string> public_source_sha256;
};

// Takes the json type test as a member pointer, so a missing member and one of the wrong type both
// give false.
bool member_is(const json &object, const char *name, bool (json::*is)() const noexcept) {
  const json *member = base::json_member(object, name);
  return member != nullptr && (member->*is)();
}

// originalExisted, baselineWasManaged and ownedFieldPaths are checked for their types but get no
// field in StateLedger; they live on in the raw JSON, which commit writes back with its mark. The
// shared text and the hash may be missing, but must be strings when given.
Result<StateLedger> parse_state_ledger(LegacyLedger ledger) {
  const json &v = ledger.value;
  const json *paths = base::json_member(v, "ownedFieldPaths");
  const json *providers = base::json_member(v, "directProviders");
  const json *shared = base::json_member(v, "sharedProviderOriginalContent");
  const json *hash = base::json_member(v, "publicSourceSha256");
  if (!member_is(v, "originalExisted", &json::is_boolean) || !member_is(v, "originalContent", &json::is_string) ||
      !member_is(v, "writtenContent", &json::is_string) || !member_is(v, "baselineWasManaged", &json::is_boolean) ||
      !member_is(v, "officialSelectionPromoted", &json::is_boolean) || paths == nullptr || !paths->is_array() ||
      !std::all_of(paths->begin(), paths->end(), [](const json &p) { return p.is_string(); }) || providers == nullptr ||
      !providers->is_array() || (shared != nullptr && !shared->is_string()) || (hash != nullptr && !hash->is_string()))
    return fail(kOldCodexStateInvalid);
  StateLedger out;
  out.original_content = base::json_text_member(v, "originalContent");
  out.written_content = base::json_text_member(v, "writtenContent");
  if (shared != nullptr) out.shared_original_content = shared->get<std::string>();
  if (hash != nullptr) out.public_source_sha256 = hash->get<std::string>();
  out.official_selection_promoted = base::json_member(v, "officialSelectionPromoted")->get<bool>();
  if (providers->size() > kMaxDirectProviders) return fail(kOldCodexTooManyDirectServices);
  for (const json &entry : *providers) {
    for (const char *name : {"providerId", "providerName", "baseUrl", "bearerToken"})
      if (!member_is(entry, name, &json::is_string)) return fail(kOldCodexStateInvalid);
    out.direct_providers.push_back({std::string(base::json_text_member(entry, "providerId")),
                                    std::string(base::json_text_member(entry, "providerName")),
                                    std::string(base::json_text_member(entry, "baseUrl")),
                                    std::string(base::json_text_member(entry, "bearerToken"))});
  }
  // Moved last, because v and the member pointers above refer into ledger.
  out.ledger = std::move(ledger);
  return out;
}

// --- the documents ---------------------------------------------------------------

struct LegacyTexts {
  TomlDocument original;
  TomlDocument written;
  std::optional<TomlDocument> shared;
  std::string current_text;
  TomlDocument current;
};

// A missing config.toml is treated as empty text. The raw current text is kept beside the parsed
// document, because commit compares against it to decide whether to write and passes it on as the
// expected content.
Result<LegacyTexts> parse_texts(const ClientWiringState &pilot, const StateLedger &state) {
  TSY_ASSIGN_OR_RETURN(auto current_text, store::read_state_file(codex_config_path(pilot.codex_home)));
  LegacyTexts out;
  out.current_text = current_text.value_or("");
  auto original = parse_codex_toml(state.original_content);
  auto written = parse_codex_toml(state.written_content);
  auto current = parse_codex_toml(out.current_text);
  if (!original.ok() || !written.ok() || !current.ok()) return fail(kCodexMigrationLedgerDamaged);
  out.original = std::move(*original);
  out.written = std::move(*written);
  out.current = std::move(*current);
  if (state.shared_original_content) {
    auto shared = parse_codex_toml(*state.shared_original_content);
    if (!shared.ok()) return fail(kCodexMigrationLedgerDamaged);
    out.shared = std::move(*shared);
  }
  return out;
}

// An absent item and one that is not a string look the same to callers: both give nothing.
std::optional<std::string> text_of(const std::optional<TomlItem> &item) {
  auto value = toml_to_json(item);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool valid_provider_id(std::string_view id) { return !id.empty() && id.size() <= kMaxProviderId; }

// --- step by step ----------------------------------------------------------------

void restore_fields(TomlDocument &document, const std::optional<FieldLedger> &field) {
  if (!field) return;
  for (const LegacyField &f : field->fields) {
    if (legacy_codex_field_value(document, f.path) != f.written) continue;  // the user's value stays
    // Validated when the ledger was read, so the edit cannot be refused for its value.
    (void)check_legacy_codex_field_value(document, f.path, f.before);
  }
}

// A key still equal to the written one goes back to its original item, or is dropped if the
// original had none. A gateway address the older version did not write, or a changed value under a
// key it did write, stops the run. A value that is neither stays. An absent openai_base_url is
// accepted even if it was written, an absent chatgpt_base_url only if it was not.
Status restore_root_routes(TomlDocument &document, const LegacyTexts &texts) {
  for (const char *key : {"openai_base_url", "chatgpt_base_url"}) {
    const auto current = document.get({key});
    const auto written = texts.written.get({key});
    const auto current_url = text_of(current);
    if (!current) {
      if (written && std::string_view(key) == "chatgpt_base_url") return fail(kChatgptConfigDeletedOutside);
      continue;
    }
    if (written && toml_items_equal(current, written)) {
      if (current_url) TSY_TRY(check_legacy_gateway_stopped(*current_url));
      TSY_TRY(toml_set_table_item(document, key, texts.original.get({key})));
      continue;
    }
    // Comes before the next test so that a gateway address gets its own error even when the older
    // version also wrote this key.
    if (current_url && is_legacy_gateway_url(*current_url)) return fail(kUnownedLocalRootRoute);
    if (written) return fail(kOldCodexRootRouteChanged);
  }
  return {};
}

// Whether the older version's texts confirm the direct service: it wrote a table for
// it, and the text before (or the shared provider text) held the same address.
bool ledger_confirms(const LegacyTexts &texts, const LegacyDirectProvider &entry) {
  if (!texts.written.get({"model_providers", entry.provider_id})) return false;
  // One matching earlier text is enough; the shared text is optional, hence the null entry.
  for (const TomlDocument *before : {&texts.original, texts.shared ? &*texts.shared : nullptr}) {
    if (before == nullptr) continue;
    if (text_of(toml_get_nested(*before, entry.provider_id, "base_url")) == entry.base_url) return true;
  }
  return false;
}

// The value each provider key of a direct service's table goes back to.
std::map<std::string, std::optional<TomlItem>> direct_table(const LegacyTexts &texts, const LegacyDirectProvider &e) {
  std::map<std::string, std::optional<TomlItem>> out;
  // Seeds each managed key, so desired.at(key) in restore_direct_table cannot throw. A key the
  // original lacked maps to nothing, which removes it.
  for (const std::string &key : codex_managed_provider_keys())
    out[key] = toml_get_nested(texts.original, e.provider_id, key);
  // These six values come from the ledger entry or are fixed, and they override what the original
  // text held.
  out["base_url"] = toml_string(e.base_url);
  out["name"] = toml_string(e.provider_name);
  out["wire_api"] = toml_string("responses");
  out["experimental_bearer_token"] = toml_string(e.bearer_token);
  out["requires_openai_auth"] = toml_value_from_json(json(false));
  out["supports_websockets"] = toml_value_from_json(json(false));
  return out;
}

// Collects the edits first and applies them only after all keys have passed, so a conflict leaves
// the table untouched. A key that differs from its goal may be replaced only if it still equals
// the written text; base_url may also sit on another gateway port. With port 45233 written and
// 45235 found, base_url passes, while a name changed to something else is an error.
Status restore_direct_table(TomlDocument &document, const LegacyTexts &texts, const LegacyDirectProvider &entry) {
  const std::string &id = entry.provider_id;
  const auto desired = direct_table(texts, entry);
  std::vector<std::pair<std::string, std::optional<TomlItem>>> edits;
  for (const std::string &key : codex_managed_provider_keys()) {
    const auto current = toml_get_nested(document, id, key);
    const auto &want = desired.at(key);
    // Already at its goal, so it needs neither the ownership test nor an edit.
    if (toml_items_equal(current, want)) continue;
    const auto current_url = key == "base_url" ? text_of(current) : std::nullopt;
    const bool at_gateway = current_url && is_legacy_gateway_url(*current_url);
    if (!at_gateway && !toml_items_equal(current, toml_get_nested(texts.written, id, key)))
      return fail(with_id("旧 Codex ", id, " 本地路由已被外部修改，未覆盖"));
    if (at_gateway) TSY_TRY(check_legacy_gateway_stopped(*current_url));
    edits.emplace_back(key, want);
  }
  // A table without edits needs no proof. Otherwise an earlier text has to back the entry's
  // address before its URL and token are written.
  if (!edits.empty() && !ledger_confirms(texts, entry))
    return fail(with_id("旧 Codex ", id, " 缺少可核对的原直连配置；请在旧应用恢复直连后继续，原账本已保留"));
  for (const auto &[key, value] : edits) TSY_TRY(set_codex_provider_field(document, id, key, value));
  return {};
}

// Ids come only from a model_providers of kind Table; if it is absent or of another kind, the list
// is empty.
std::vector<std::string> provider_table_ids(const TomlDocument &document) {
  std::vector<std::string> ids;
  auto providers = document.get({"model_providers"});
  if (providers && providers->kind == TomlItem::Kind::Table)
    for (const TomlMember &m : providers->members) ids.push_back(m.key);
  return ids;
}

// The direct services, by id, after the checks on their ids and entries.
Result<std::vector<LegacyDirectProvider>> direct_services(const StateLedger &state, const TomlDocument &current) {
  std::vector<std::string> ids;
  for (const LegacyDirectProvider &p : state.direct_providers) {
    if (!valid_provider_id(p.provider_id)) return fail(kOldCodexProviderIdInvalid);
    // Repeated ids are merged in order of first appearance; whether their entries conflict is
    // decided in the second loop.
    if (std::find(ids.begin(), ids.end(), p.provider_id) == ids.end()) ids.push_back(p.provider_id);
  }
  // model_provider may be absent, but when set it must be a string of 1 to 255 bytes.
  if (auto selected = current.get({"model_provider"})) {
    auto id = text_of(selected);
    if (!id || !valid_provider_id(*id)) return fail(kOldCodexProviderIdInvalid);
  }
  std::vector<LegacyDirectProvider> out;
  for (const std::string &id : ids) {
    // An id with one gateway entry and one plain entry resolves to the plain one. Two plain
    // entries, even identical ones, or none at all give null and stop the run.
    const LegacyDirectProvider *entry = find_connection_by_base_url(state.direct_providers, id);
    if (entry == nullptr) return fail(with_id("旧 Codex ", id, " 直连服务不唯一，未猜测地址或凭据"));
    out.push_back(*entry);
  }
  return out;
}

Status restore_provider_tables(TomlDocument &document, const LegacyTexts &texts,
                               const std::vector<LegacyDirectProvider> &services) {
  std::set<std::string> restored;
  for (const LegacyDirectProvider &entry : services) {
    if (!document.get({"model_providers", entry.provider_id})) continue;  // removed since: nothing to restore
    TSY_TRY(restore_direct_table(document, texts, entry));
    restored.insert(entry.provider_id);
  }
  // Has to run after the restores: a gateway address still left in a listed table is one that no
  // ledger entry accounted for, and it stops the run before config.toml is written.
  for (const std::string &id : provider_table_ids(document)) {
    auto url = text_of(toml_get_nested(document, id, "base_url"));
    if (url && is_legacy_gateway_url(*url)) return fail(kUnownedLocalServiceRoute);
  }
  return {};
}

// Replaces model_provider and model whatever they hold now, so the caller runs it only when the
// ledger says the official selection was promoted.
Status restore_official_selection(TomlDocument &document, const ClientWiringState &pilot) {
  TSY_TRY(toml_set_table_item(document, "model_provider", toml_string("openai")));
  std::string model(base::json_text_member(pilot.settings.codex_models, "official"));
  if (model.empty()) model = kDefaultOfficialModel;
  TSY_TRY(toml_set_table_item(document, "model", toml_string(model)));
  const std::string own_catalog = (pilot.codex_home / catalog::kCodexModelCatalogFile).string();
  // Dropped only when it equals the application's own catalog path under codex_home; another
  // catalog path stays.
  if (text_of(document.get({"model_catalog_json"})) == own_catalog)
    TSY_TRY(toml_set_table_item(document, "model_catalog_json", std::nullopt));
  return {};
}

// --- commit ----------------------------------------------------------------------

Status commit(const ClientWiringState &pilot, const StateLedger &state, const LegacyTexts &texts,
              const TomlDocument &document, const std::vector<LegacyDirectProvider> &services,
              const std::optional<FieldLedger> &field) {
  // The order makes an interrupted run recoverable: mark the state ledger, back it up, write
  // codex-direct.json, write config.toml, remove the state ledger, then the field ledger. Moving a
  // step breaks what earlier_recovery infers from the files it finds.
  const fs::path state_path = pilot.data_dir / kLegacyStateLedger;
  std::string state_text = state.ledger.text;
  std::string public_sha = state.public_source_sha256.value_or("");
  // The first run stores the hash of the unmarked text inside the ledger. A rerun finds it there
  // and leaves the text alone, so both hashes come out the same as before.
  if (!state.public_source_sha256) {
    public_sha = base::sha256_hex(state.ledger.text);
    json marked = state.ledger.value;
    marked["publicSourceSha256"] = public_sha;
    state_text = base::stored_json(marked);
    TSY_TRY(store::replace_file_if_unchanged(state_path, state.ledger.text, state_text));
  }
  TSY_TRY(backup_legacy_codex_ledger(pilot, kLegacyStateLedger, state_text));

  CodexDirectLedger ledger;
  ledger.provider_id = text_of(document.get({"model_provider"})).value_or("");
  std::vector<std::string> ids;
  for (const LegacyDirectProvider &s : services) ids.push_back(s.provider_id);
  // Services whose table is no longer in the config are left out.
  ledger.provider_ids = codex_has_provider_table(document, ids);
  std::sort(ledger.provider_ids.begin(), ledger.provider_ids.end());
  ledger.before = state.original_content;
  ledger.managed = document.text();
  // Hashes the marked text, which is what the file now holds, because earlier_recovery compares
  // this with the hash of the ledger it reads.
  ledger.legacy_source_sha256 = base::sha256_hex(state_text);
  ledger.public_source_sha256 = public_sha;
  // Written ahead of config.toml, so that its managed text can later show whether the replace
  // below took place.
  TSY_TRY(write_codex_direct_ledger(pilot.data_dir, ledger));

  if (document.text() != texts.current_text)
    TSY_TRY(store::replace_client_file_if_unchanged(codex_config_path(pilot.codex_home), texts.current_text,
                                                    document.text()));
  // Goes before the field ledger. A stop between the two leaves the field ledger alone, and
  // recover_legacy_codex_direct then finishes the job because codex-direct.json carries a public
  // source hash.
  TSY_TRY(remove_legacy_codex_ledger(pilot, kLegacyStateLedger, state_text));
  return finish_field_ledger(pilot, field);
}

// The caller handles none and unfinished alike, by computing the restore; finished leads straight
// to archiving and removing the ledgers.
enum class Earlier { none, finished, unfinished };

// codex-direct.json, when present, must come from a recovery of this very ledger.
Result<Earlier> earlier_recovery(const ClientWiringState &pilot, const StateLedger &state) {
  auto text = store::read_state_file(codex_direct_ledger_path(pilot.data_dir));
  if (!text.ok()) return fail(kCodexDirectLedgerCorrupt);
  if (!text->has_value()) return Earlier::none;
  auto value = base::try_parse_json(**text);
  if (!value || !value->is_object()) return fail(kNewCodexDirectLedgerCorrupt);
  // A different hash means codex-direct.json belongs to some other ledger text, so the run stops
  // and both files stay.
  if (base::json_text_member(*value, "legacySourceSha256") != base::sha256_hex(state.ledger.text))
    return fail(kOldAndNewCodexLedgers);
  // Without a matching public hash the run cannot count as finished, whatever config.toml holds.
  if (!state.public_source_sha256 ||
      base::json_text_member(*value, "publicSourceSha256") != *state.public_source_sha256)
    return Earlier::unfinished;
  // Done only once config.toml holds what the recovery wrote; a run cut short before
  // that replace is computed again from the ledger.
  TSY_ASSIGN_OR_RETURN(auto config, store::read_state_file(codex_config_path(pilot.codex_home)));
  // The whole text is compared, so any later edit to config.toml while the state ledger remains
  // also gives unfinished.
  const json *managed = base::json_member(*value, "managed");
  if (managed != nullptr && managed->is_string() && config.value_or("") == managed->get<std::string>())
    return Earlier::finished;
  return Earlier::unfinished;
}

}  // namespace

// Keeps the given order. Both a [model_providers.x] section and an inline x = { ... } count as a
// table; a plain value under that id does not.
std::vector<std::string> codex_has_provider_table(const TomlDocument &document,
                                                  const std::vector<std::string> &provider_ids) {
  std::vector<std::string> out;
  for (const std::string &id : provider_ids) {
    auto table = document.get({"model_providers", id});
    if (table && (table->kind == TomlItem::Kind::Table ||
                  (table->kind == TomlItem::Kind::Value && table->value_kind == TomlItem::ValueKind::InlineTable)))
      out.push_back(id);
  }
  return out;
}

// Matches on provider_id; base_url only rules out entries whose address is not plain or lies on
// the old gateway. Null stands for no match as well as for more than one. The result points into
// providers, so it is valid only while that vector lives unchanged.
const LegacyDirectProvider *find_connection_by_base_url(const std::vector<LegacyDirectProvider> &providers,
                                                        std::string_view provider_id) {
  const LegacyDirectProvider *found = nullptr;
  for (const LegacyDirectProvider &p : providers) {
    if (p.provider_id != provider_id || !is_plain_non_legacy_url(p.base_url)) continue;
    if (found != nullptr) return nullptr;
    found = &p;
  }
  return found;
}

// The field ledger is validated first, so a damaged one stops the run even when there is no state
// ledger. config.toml is not touched before commit, so an error in a restore step leaves it as it
// was.
Status recover_legacy_codex_direct(const ClientWiringState &pilot) {
  TSY_ASSIGN_OR_RETURN(auto field, read_field_ledger(pilot));
  TSY_ASSIGN_OR_RETURN(auto read, check_legacy_codex_ledger(pilot, kLegacyStateLedger, {1}));
  if (!read.has_value()) {
    // The field ledger is acted on only with the state ledger, except when a finished
    // recovery was cut short just before removing it.
    if (!field) return {};
    auto current = read_codex_direct_ledger_file(pilot.data_dir);
    if (current.ok() && current->has_value() && (*current)->public_source_sha256)
      return finish_field_ledger(pilot, field);
    return {};
  }
  TSY_ASSIGN_OR_RETURN(auto state, parse_state_ledger(std::move(*read)));

  TSY_ASSIGN_OR_RETURN(auto earlier, earlier_recovery(pilot, state));
  // config.toml already holds the result, so nothing is computed again and only the ledgers are
  // left to retire.
  if (earlier == Earlier::finished) {
    TSY_TRY(backup_legacy_codex_ledger(pilot, kLegacyStateLedger, state.ledger.text));
    TSY_TRY(remove_legacy_codex_ledger(pilot, kLegacyStateLedger, state.ledger.text));
    return finish_field_ledger(pilot, field);
  }

  TSY_ASSIGN_OR_RETURN(auto texts, parse_texts(pilot, state));
  TSY_ASSIGN_OR_RETURN(auto services, direct_services(state, texts.current));

  // The edits go to a copy, while texts keeps the state that was read.
  TomlDocument document = texts.current;
  // Comes first because it can put back keys of model_providers.tessary, and the gateway scan in
  // restore_provider_tables has to see the outcome.
  restore_fields(document, field);
  TSY_TRY(restore_root_routes(document, texts));
  TSY_TRY(restore_provider_tables(document, texts, services));
  if (state.official_selection_promoted) TSY_TRY(restore_official_selection(document, pilot));
  return commit(pilot, state, texts, document, services, field);
}

}  // namespace tessary::clients
