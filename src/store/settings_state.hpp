#pragma once
// The settings document as the application holds it: the document in memory, the text
// of `settings.json` as last loaded or written, and the load failure that forbids every
// save. The application state embeds one `SettingsState` and changes `settings` only
// while it is held; the last text has a lock of its own.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "store/settings.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {

// What start-up found in `settings.json`.
struct LoadedSettings {
  Settings settings;
  std::optional<std::string> text;     // the file's text; nothing when it was absent
  std::optional<std::string> failure;  // set when the file could not be used
};

class SettingsState {
 public:
  SettingsState(std::filesystem::path data_root, LoadedSettings loaded);

  const std::filesystem::path &data_root() const { return data_root_; }
  std::filesystem::path settings_path() const { return data_root_ / "settings.json"; }
  const std::optional<std::string> &load_failure() const { return load_failure_; }

  std::optional<std::string> last_text() const;
  // For commands that rewrite the file themselves and must move the last text forward.
  void set_last_text(std::optional<std::string> text);
  // After a command replaced the file with `text`, rendered from `next`: the document
  // becomes `next`, the text the last text, and a load failure no longer forbids saves.
  void adopt_written(Settings next, std::string text);

  Settings settings;

 private:
  friend Status save_settings(SettingsState &state);
  friend Status ensure_settings_unchanged(const SettingsState &state);

  std::filesystem::path data_root_;
  std::optional<std::string> load_failure_;
  mutable std::mutex last_text_mutex_;
  std::optional<std::string> last_text_;
};

// Reads `<data root>/settings.json` and brings an older document up to date in memory:
// drops "traceWarningGb" next to "traceWarningGB", keeps the bytes found before the first
// migration in `settings-before-native-migration.json`, lifts the older "providers"
// layout and marks the document migrated. A document that cannot be used gives the
// defaults and `kSettingsLoadFailure`. Returned as errors: a read error of the file, and
// a failure to keep the copy of the original bytes (the document may be sound; it must
// not be migrated without that copy).
// Nothing is written to `settings.json` here.
Result<LoadedSettings> load_settings(const std::filesystem::path &data_root);

// Refuses when a load failure is recorded or the file differs from the last text.
Status ensure_settings_unchanged(const SettingsState &state);
// Renders the document and replaces the file when it still holds the last text.
Status save_settings(SettingsState &state);
// Puts `next` in place and saves it; when the save fails the document in memory goes
// back to what it was, so memory never holds a change the file does not.
Status commit_settings(SettingsState &state, Settings next);

}  // namespace tessary::store
