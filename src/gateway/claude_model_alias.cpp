/*
 * Resolves the model name a Claude client sent in a fixed order: the marker is cut, a ledger alias
 * wins, a name that is served or known stays as it is, and only then does the family decide.
 * Without a ledger the lookups run on a null value.
 */
#include "gateway/claude_model_alias.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/json_document_cache.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

// The desktop ledger, parsed once per change of the file.
std::shared_ptr<const json> desktop_ledger(const std::filesystem::path &data_dir) {
  return store::cached_json_document(data_dir / "desktop-ledger.json");
}

// The desktop sync records its aliases at the top of the ledger; ledgers that kept them
// inside the written profile are still read.
const json *desktop_alias(const json &ledger, std::string_view model) {
  // The top-level alias is tried first, and one that is not a string is passed over. The result
  // points into `ledger`, so the caller must keep the document alive.
  for (const json *aliases :
       {&base::json_member_or_null(ledger, "aliases"),
        &base::json_member_or_null(base::json_member_or_null(ledger, "writtenProfile"), "aliases")}) {
    const json *alias = base::json_member(*aliases, model);
    if (alias != nullptr && alias->is_string()) return alias;
  }
  return nullptr;
}

bool profile_lists(const json &profile, std::string_view model) {
  const json &models = base::json_member_or_null(profile, "inferenceModels");
  if (!models.is_array()) return false;
  for (const json &entry : models) {
    const json *name = base::json_member(entry, "name");
    if (name != nullptr && name->is_string() && name->get_ref<const std::string &>() == model) return true;
  }
  return false;
}

bool connection_serves(const json &claude_models, std::string_view model) {
  if (!claude_models.is_object()) return false;
  for (const auto &[family, value] : claude_models.items())
    if (value.is_string() && value.get_ref<const std::string &>() == model) return true;
  return false;
}

}  // namespace

std::string map_claude_model_alias(const std::filesystem::path &data_dir, const store::Provider &connection,
                                   std::string_view model, bool via_claude_desktop) {
  // Everything from the marker on is cut, so "opus[1m]" becomes "opus"; without a marker, npos
  // keeps the whole name.
  const std::string m(model.substr(0, model.find("[1m]")));
  static const json kNoLedger;
  const std::shared_ptr<const json> cached = desktop_ledger(data_dir);
  const json &ledger = cached ? *cached : kNoLedger;
  if (const json *alias = desktop_alias(ledger, m)) return alias->get<std::string>();
  const bool known = via_claude_desktop || profile_lists(base::json_member_or_null(ledger, "writtenProfile"), m);
  // Without this test, a "sonnet" entry set to "opus-x" would have "opus-x" remapped through the
  // "opus" entry.
  if (connection_serves(connection.claude_models, m)) return m;
  if (known) return m;
  for (std::string_view family : {"fable", "opus", "sonnet", "haiku"}) {
    if (!m.starts_with(family) && !m.starts_with("claude-" + std::string(family))) continue;
    std::string_view configured = base::json_text_member(connection.claude_models, family);
    // The first matching family settles it, even with no model configured. A name like
    // "claude-3-opus" matches no prefix and is returned unchanged below.
    return configured.empty() ? m : std::string(configured);
  }
  return m;
}

}  // namespace tessary::gateway
