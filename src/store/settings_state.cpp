/*
 * Loads the settings text, migrates it in memory and guards later writes against changes made on
 * disk by others. Loading yields a LoadedSettings that the state is built from. From then on the
 * last text is the reference a save compares with the file, and a recorded load failure blocks
 * saving. A commit swaps the new document in, saves it through that check and swaps the old one
 * back on failure. The mutex covers only the last text, so callers must serialise access to the
 * settings themselves.
 */
#include "store/settings_state.hpp"

#include <utility>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// Keeps the bytes found before the first migration, unless a copy exists already.
Status keep_premigration_copy(const fs::path &data_root, const std::string &text) {
  const fs::path copy = data_root / "settings-before-native-migration.json";
  TSY_ASSIGN_OR_RETURN(auto existing, read_state_file(copy));
  // Loading does not rewrite the settings file, so this can run again at the next start; the first
  // copy wins.
  if (existing.has_value()) return {};
  return replace_file_atomically(copy, text);
}

// The first-migration rewrite of a document that has no "nativeMigrationVersion".
void apply_first_migration(json &doc, const std::string &text) {
  if (auto connections = doc.find("connections"); connections != doc.end() && connections->is_array()) {
    for (auto &connection : *connections) {
      if (!connection.is_object()) continue;
      if (!base::json_text_member(connection, "codexProviderId").empty()) continue;
      const std::string id = std::string(base::json_text_member(connection, "id"));
      // A connection with id "a1" gets "a1"; one without an id gets "tessary".
      connection["codexProviderId"] = id.empty() ? "tessary" : id;
    }
  }
  // Taken before the loop below clears selections: with codex set to "a" and its preferred mode
  // "official", "a" is remembered here while the selection becomes null.
  doc["rememberedProviderIds"] = doc.contains("selected") ? doc["selected"] : json(nullptr);
  for (auto [client, mode_key] :
       {std::pair{"codex", "codexPreferredMode"}, std::pair{"claude", "claudePreferredMode"}}) {
    if (base::json_text_member(doc, mode_key) != "official") continue;
    json &selected = doc["selected"];
    if (!selected.is_object()) selected = json::object();
    selected[client] = nullptr;
  }
  if (!doc.contains("traceDesiredEnabled")) {
    // Only a JSON true counts; a missing key, null or the text "true" reads as false.
    const bool tracing = doc.value("tracingEnabled", json()) == json(true);
    const bool paused = doc.value("gatewayPaused", json()) == json(true);
    doc["traceDesiredEnabled"] = tracing && !paused;
  }
  // Hashes the text as read, since the document has already been altered by now.
  doc["nativeMigrationInputSha256"] = base::sha256_hex(text);
  doc["nativeMigrationVersion"] = 1;
}

// The document brought up to date in memory: nothing when it cannot be used as
// settings; an error only when the copy of the original bytes could not be kept, which
// says nothing about the document itself.
Result<std::optional<Settings>> migrate_settings_text(const fs::path &data_root, const std::string &text) {
  auto parsed = base::try_parse_json(text);
  if (!parsed || !parsed->is_object()) return std::optional<Settings>();
  json doc = std::move(*parsed);
  if (doc.contains("traceWarningGB")) doc.erase("traceWarningGb");
  const bool first_migration = !doc.contains("nativeMigrationVersion");
  // Lifting comes before the first migration so that lifted connections also get their provider
  // ids and the lifted selection is remembered.
  const bool lifted = lift_older_connections(doc);
  if (first_migration || lifted) TSY_TRY(keep_premigration_copy(data_root, text));
  if (first_migration) apply_first_migration(doc, text);
  auto settings = read_settings(doc);
  if (!settings.ok()) return std::optional<Settings>();
  return std::optional<Settings>(std::move(settings).value());
}

}  // namespace

SettingsState::SettingsState(fs::path data_root, LoadedSettings loaded)
    : settings(std::move(loaded.settings)),
      data_root_(std::move(data_root)),
      load_failure_(std::move(loaded.failure)),
      last_text_(std::move(loaded.text)) {}

std::optional<std::string> SettingsState::last_text() const {
  std::lock_guard lock(last_text_mutex_);
  return last_text_;
}

void SettingsState::set_last_text(std::optional<std::string> text) {
  std::lock_guard lock(last_text_mutex_);
  last_text_ = std::move(text);
}

void SettingsState::adopt_written(Settings next, std::string text) {
  settings = std::move(next);
  load_failure_.reset();
  set_last_text(std::move(text));
}

Result<LoadedSettings> load_settings(const fs::path &data_root) {
  TSY_ASSIGN_OR_RETURN(auto text, read_state_file(data_root / "settings.json"));
  LoadedSettings loaded;
  // Kept even when the document proves unusable; an absent file leaves it empty, so the first save
  // expects no file.
  loaded.text = text;
  if (!text.has_value()) return loaded;
  TSY_ASSIGN_OR_RETURN(auto settings, migrate_settings_text(data_root, *text));
  if (settings)
    loaded.settings = std::move(*settings);
  else
    loaded.failure = kSettingsLoadFailure;
  return loaded;
}

Status ensure_settings_unchanged(const SettingsState &state) {
  // Without this, the defaults standing in for an unusable document could overwrite it.
  if (state.load_failure_) return fail(*state.load_failure_);
  TSY_ASSIGN_OR_RETURN(auto on_disk, read_state_file(state.settings_path()));
  std::lock_guard lock(state.last_text_mutex_);
  // Absent and empty differ here: a file deleted since loading is refused.
  if (on_disk != state.last_text_) return fail(kSettingsChangedOutside);
  return {};
}

Status save_settings(SettingsState &state) {
  TSY_TRY(ensure_settings_unchanged(state));
  std::string rendered = render_settings_document(state.settings);
  // Taken only after the check above has released the same non-recursive mutex; holding it across
  // that call would deadlock.
  std::lock_guard lock(state.last_text_mutex_);
  // The writer leaves the file owner-only (0600): it carries the connections' tokens.
  TSY_TRY(replace_file_if_unchanged(state.settings_path(), state.last_text_.value_or(std::string()), rendered));
  state.last_text_ = std::move(rendered);
  return {};
}

Status commit_settings(SettingsState &state, Settings next) {
  Settings kept = std::exchange(state.settings, std::move(next));
  Status saved = save_settings(state);
  if (!saved.ok()) state.settings = std::move(kept);
  return saved;
}

}  // namespace tessary::store
