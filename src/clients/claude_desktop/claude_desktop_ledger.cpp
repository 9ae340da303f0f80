/*
 * Converts the desktop ledger between its stored JSON and a struct. Parsing is strict about what a
 * restore depends on, namely the paths, the saved texts and the written mode, and lenient about
 * flags and aliases, which fall back to false or an empty object. Rendering writes the same member
 * names that parsing reads, so a new field has to be added on both sides or it is lost at the next
 * save.
 */
#include "clients/claude_desktop/claude_desktop_ledger.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

bool is_text_or_null(const json &value) { return value.is_string() || value.is_null(); }

}  // namespace

// No text means no ledger and is not an error, whereas empty or damaged text is refused, so a
// broken record is not mistaken for a clean start.
Result<std::optional<DesktopLedger>> parse_desktop_ledger(const std::optional<std::string> &text) {
  if (!text) return std::optional<DesktopLedger>{};
  auto parsed = base::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return fail(kClaudeDesktopLedgerBroken);
  const json &doc = *parsed;
  DesktopLedger ledger;
  const json &configs = base::json_member_or_null(doc, "configs");
  // A missing "configs" reads as null and is refused; an empty array is accepted.
  if (!configs.is_array()) return fail(kClaudeDesktopLedgerBroken);
  for (const json &entry : configs) {
    const json *path = base::json_member(entry, "path");
    if (path == nullptr || !path->is_string()) return fail(kClaudeDesktopLedgerBroken);
    const json *existed = base::json_member(entry, "configExisted");
    // The modes are kept as raw JSON, so a configuration that had no deploymentMode is recorded as
    // null. Only a JSON true sets the flag; the string "true" or the number 1 gives false.
    ledger.configs.push_back({path->get<std::string>(), base::json_member_or_null(entry, "deploymentMode"),
                              base::json_member_or_null(entry, "writtenMode"), existed != nullptr && *existed == true});
  }
  for (const char *key : {"meta", "profile"}) {
    // A number or object here would be lost in the conversion to text below and look like a file
    // that was absent, so it is refused first.
    if (!is_text_or_null(base::json_member_or_null(doc, key))) return fail(kClaudeDesktopLedgerBroken);
  }
  ledger.meta = base::json_string(base::json_member_or_null(doc, "meta"));
  ledger.meta_existed = base::json_member_or_null(doc, "metaExisted") == true;
  ledger.profile = base::json_string(base::json_member_or_null(doc, "profile"));
  ledger.written_profile = base::json_member_or_null(doc, "writtenProfile");
  ledger.applied_id = base::json_member_or_null(doc, "appliedId");
  ledger.written_mode = std::string(base::json_text_member(doc, "writtenMode"));
  // A missing writtenMode is refused too, as it matches neither value.
  if (ledger.written_mode != "1p" && ledger.written_mode != "3p") return fail(kClaudeDesktopLedgerBroken);
  ledger.local = base::json_member_or_null(doc, "local") == true;
  const json &aliases = base::json_member_or_null(doc, "aliases");
  ledger.aliases = aliases.is_object() ? aliases : json::object();
  return std::optional<DesktopLedger>(std::move(ledger));
}

// Absent texts are written as null rather than left out, which parsing reads back as nothing,
// distinct from an empty string.
std::string render_desktop_ledger(const DesktopLedger &ledger) {
  json configs = json::array();
  for (const auto &record : ledger.configs) {
    configs.push_back({{"path", record.path},
                       {"deploymentMode", record.deployment_mode},
                       {"writtenMode", record.written_mode},
                       {"configExisted", record.config_existed}});
  }
  return base::stored_json(json{{"configs", std::move(configs)},
                                {"meta", base::json_string_or_null(ledger.meta)},
                                {"metaExisted", ledger.meta_existed},
                                {"profile", base::json_string_or_null(ledger.profile)},
                                {"writtenProfile", ledger.written_profile},
                                {"appliedId", ledger.applied_id},
                                {"writtenMode", ledger.written_mode},
                                {"local", ledger.local},
                                {"aliases", ledger.aliases}});
}

// Uses the same serialiser as the ledger, so profile and ledger share one stored layout.
std::string desktop_profile_text(const json &profile) { return base::stored_json(profile); }

}  // namespace tessary::clients
