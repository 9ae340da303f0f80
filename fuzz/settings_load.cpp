// Settings loading: any bytes in settings.json give the settings, the load failure or
// the reader's refusal (never a crash), a usable document saves, and what was saved
// loads back unchanged. Settings backups go through the same reader.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "json_mutator.hpp"
#include "store/backups.hpp"
#include "store/settings_state.hpp"
#include "store/state_files.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  (void)store::parse_settings_backup(text);

  const auto &root = fuzzing::scratch().fresh();
  fuzzing::write_file(root / "settings.json", text);
  auto loaded = store::load_settings(root);
  // A file that is not UTF-8 is refused by the reader; anything else that cannot be used
  // gives the load failure.
  if (!loaded.ok() || loaded->failure) return 0;

  store::SettingsState state(root, std::move(loaded).value());
  if (!store::save_settings(state).ok()) std::abort();
  auto saved = store::read_state_file(root / "settings.json");
  if (!saved.ok() || !saved->has_value()) std::abort();

  auto reloaded = store::load_settings(root);
  if (!reloaded.ok() || reloaded->failure) std::abort();
  if (store::render_settings_document(reloaded->settings) != **saved) std::abort();
  return 0;
}
