// Subscription stores: any bytes in a store file give the stores or that file's refusal
// (never a crash); a vault that loads saves and loads back to the same text; the
// time-stamp reader takes any JSON value. The input's first byte picks the file.
#include "accounts/subscription_stores.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "accounts/subscriptions.hpp"
#include "base/json_text.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const char *const kFiles[] = {
      "subscription-accounts.json",        "grok-accounts/accounts.json", "copilot-accounts.json",
      "claude-subscription-accounts.json", "cursor-accounts.json",        "official-chatgpt-accounts.json",
      "subscription-routing.json",
  };
  if (size == 0) return 0;
  const char *file = kFiles[data[0] % std::size(kFiles)];
  const std::string_view text = fuzzing::as_text(data + 1, size - 1);

  if (auto doc = base::parse_json_noting_repeated_keys(text)) (void)accounts::json_timestamp(doc->value);

  const auto &root = fuzzing::scratch().fresh();
  fuzzing::write_file(root / file, text);
  auto loaded = accounts::load_subscription_stores(root, false, {"tessary"});
  if (!loaded.ok()) return 0;

  const std::string rendered = accounts::render_vault((*loaded)->vault);
  auto again = accounts::parse_vault(rendered);
  if (!again.ok() || accounts::render_vault(*again) != rendered) std::abort();
  return 0;
}
