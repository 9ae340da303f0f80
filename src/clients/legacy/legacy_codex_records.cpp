/*
 * Undoes two edits in Codex's config.toml, each described by its own JSON record in the data
 * directory. Both entry points take the same path: read the record, check its members, compare the
 * key's present value with the recorded one, edit the parsed TOML and write the file. The record
 * is copied before config.toml is written and deleted last, so a run cut short finds it again. A
 * missing record is a success with nothing done. A value the record does not account for stays,
 * except that the suspension recovery refuses when it finds a different gateway address.
 */
#include "clients/legacy/legacy_codex_records.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/legacy/legacy_codex_ledgers.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char *kSuspensionRecord = "codex-local-proxy-suspension.json";
constexpr const char *kImageSwitchRecord = "compatible-image-gen.json";

// The key a suspension record names: a provider id (the provider's base_url) or, with
// an empty id, a top-level key.
struct SuspendedField {
  std::string provider_id;
  std::string key;
};

// Each version adds one member that counts: version 1 means the base_url of "tessary", version 2
// also honours a non-empty preparedProvider, and version 3 also fieldLocation. A version 3 record
// with "openai-base-url" yields an empty id and openai_base_url, whatever provider it names. A
// missing or non-string member keeps the default, but an unknown location string is an error.
Result<SuspendedField> suspended_field(const json &record) {
  const json &version = base::json_member_or_null(record, "version");
  std::string provider = "tessary";
  std::string location = "provider-section";
  if (version != 1) {
    const json &prepared = base::json_member_or_null(record, "preparedProvider");
    if (prepared.is_string() && !prepared.get<std::string>().empty()) provider = prepared.get<std::string>();
  }
  if (version == 3) {
    const json &recorded = base::json_member_or_null(record, "fieldLocation");
    if (recorded.is_string()) location = recorded.get<std::string>();
  }
  if (location == "provider-section") return SuspendedField{provider, "base_url"};
  if (location == "openai-base-url") return SuspendedField{"", "openai_base_url"};
  if (location == "chatgpt-base-url") return SuspendedField{"", "chatgpt_base_url"};
  return fail(kOldCodexSuspendedFieldInvalid);
}

std::optional<TomlItem> field_item(const TomlDocument &document, const SuspendedField &field) {
  if (field.provider_id.empty()) return document.get({field.key});
  return toml_get_nested(document, field.provider_id, field.key);
}

// The copy comes first, so a failed backup returns before the delete and the record stays.
Status finish_record(const ClientWiringState &state, std::string_view name, std::string_view text) {
  TSY_TRY(backup_legacy_codex_ledger(state, name, text));
  return remove_legacy_codex_ledger(state, name, text);
}

bool is_toml_blank_or_comment(std::string_view line) {
  // With \r among the skipped characters, an empty line with a CRLF ending counts as blank too.
  const auto first = line.find_first_not_of(" \t\r");
  return first == std::string_view::npos || line[first] == '#';
}

// The start of the run of blank and comment lines that ends at `end` (a line start,
// or a line break when the cut took the one before a last header).
std::size_t comment_run_begin(std::string_view text, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0) {
    // Steps back over the line break that closes the line above. For "a=1\n# c\n" and end 8,
    // line_end is 7 and line_begin 4; the next round stops at "a=1", so the run starts at 4.
    const std::size_t line_end = text[begin - 1] == '\n' ? begin - 1 : begin;
    const std::size_t previous = text.rfind('\n', line_end == 0 ? std::string_view::npos : line_end - 1);
    const std::size_t line_begin = previous == std::string_view::npos ? 0 : previous + 1;
    // line_end is below line_begin only when the text starts with a line break, as rfind then
    // searches the whole text. Stopping here keeps the substr length from wrapping around.
    if (line_end < line_begin || !is_toml_blank_or_comment(text.substr(line_begin, line_end - line_begin))) break;
    begin = line_begin;
    if (begin == 0) break;
  }
  return begin;
}

// The end of the last line holding anything but blanks and comments.
std::size_t content_end(std::string_view text) {
  std::size_t end = text.size();
  const std::size_t begin = comment_run_begin(text, end);
  return begin;
}

// Removes the emptied `features` table. A comment written around its header (above it,
// or after it on the header line) is not lost with it: it moves to the end of the file.
Status remove_features_table(TomlDocument &document) {
  const std::string before = document.text();
  TSY_TRY(document.remove({"features"}));
  const std::string &after = document.text();
  // What remove took is worked out from the two texts: the first differing byte starts the cut,
  // and the drop in length gives its size.
  std::size_t cut = 0;
  while (cut < after.size() && after[cut] == before[cut]) ++cut;
  const std::string_view removed = std::string_view(before).substr(cut, before.size() - after.size());
  const std::size_t header = removed.find_first_not_of(" \t\r\n");
  if (header == std::string_view::npos || removed[header] != '[') return ok_status();  // no header of its own

  const std::size_t header_line_end = std::min(removed.find('\n', header), removed.size());
  const std::string_view header_line = removed.substr(header, header_line_end - header);
  const std::size_t close = header_line.find(']');
  // For "[features] # flags" the suffix is " # flags"; the '#' test below decides whether there is
  // a comment to keep.
  std::string_view header_suffix = close == std::string_view::npos ? "" : header_line.substr(close + 1);
  const std::size_t above_begin = comment_run_begin(after, cut);
  const std::string above = after.substr(above_begin, cut - above_begin);
  std::string moved = above + std::string(header_suffix);
  if (moved.find('#') == std::string::npos) return ok_status();

  // Takes the comment run out of its old place, so that it is not written twice.
  std::string rest = after.substr(0, above_begin) + after.substr(cut);
  while (!moved.empty() && (moved.back() == '\n' || moved.back() == '\r')) moved.pop_back();
  while (!moved.empty() && moved.front() == '\n') moved.erase(0, 1);
  const std::size_t tail = content_end(rest);
  // Goes in after the last line with content, ahead of blank or comment lines that already close
  // the file.
  std::string text = rest.substr(0, tail) + moved + "\n" + rest.substr(tail);
  // The text was spliced by hand, so it must parse again before it replaces the document; on
  // failure the caller returns the error without writing config.toml.
  auto reread = TomlDocument::parse(std::move(text));
  if (!reread.ok()) return fail(kTomlEditBroken);
  document = std::move(*reread);
  return ok_status();
}

}  // namespace

// Only the direct address can be written: restoreOriginal must be a boolean, but either value
// leads to the same edit. If the field is absent, not a string or outside the gateway range,
// config.toml stays as it is and the record is still archived and removed.
Status recover_codex_proxy_suspension(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto read, check_legacy_codex_ledger(state, kSuspensionRecord, {1, 2, 3}));
  if (!read.has_value()) return ok_status();
  const LegacyLedger &record = *read;
  const json &original = base::json_member_or_null(record.value, "originalBaseUrl");
  const json &direct = base::json_member_or_null(record.value, "directBaseUrl");
  if (!base::json_member_or_null(record.value, "restoreOriginal").is_boolean() || !original.is_string() ||
      !direct.is_string() || !is_plain_non_legacy_url(direct.get<std::string>()))
    return fail(kOldCodexSuspendedDirectInvalid);
  const std::string original_url = original.get<std::string>();
  // Comes before config.toml is read, so an old gateway that still accepts connections blocks the
  // whole recovery and the record stays.
  TSY_TRY(check_legacy_gateway_stopped(original_url));
  TSY_ASSIGN_OR_RETURN(auto field, suspended_field(record.value));

  const fs::path path = codex_config_path(state.codex_home);
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  if (!text.has_value()) return finish_record(state, kSuspensionRecord, record.text);
  TSY_ASSIGN_OR_RETURN(auto document, parse_codex_toml(*text));

  const auto item = field_item(document, field);
  const auto value = toml_to_json(item);
  const std::optional<std::string> current =
      value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
  // With port 45233 in the record, a field still holding that address gets the direct one, a field
  // on port 45240 ends in the error below, and an address outside the gateway range is left alone.
  if (current == original_url && is_legacy_gateway_url(original_url)) {
    TSY_TRY(set_codex_provider_field(document, field.provider_id, field.key,
                                     toml_set_item_keep_decor(toml_string(direct.get<std::string>()), item)));
  } else if (current && is_legacy_gateway_url(*current)) {
    return fail(kOldCodexSuspendedAddressChanged);
  }
  // If the run stops after config.toml is written, the next one finds the direct address, makes no
  // edit and removes the record.
  TSY_TRY(backup_legacy_codex_ledger(state, kSuspensionRecord, record.text));
  if (document.text() != *text) TSY_TRY(store::replace_client_file_if_unchanged(path, *text, document.text()));
  return remove_legacy_codex_ledger(state, kSuspensionRecord, record.text);
}

// Acts only while the flag still reads false; true or a missing key is kept. A previous value of
// true is put back, while "present": false deletes the key, and the features table with it once
// that is empty.
Status recover_codex_image_switch(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto read, check_legacy_codex_ledger(state, kImageSwitchRecord, {1}));
  if (!read.has_value()) return ok_status();
  const LegacyLedger &record = *read;
  const json &previous = base::json_member_or_null(record.value, "previous");
  const json &present = base::json_member_or_null(previous, "present");
  const json &earlier = base::json_member_or_null(previous, "value");
  // A missing writtenValue reads as null, which is not equal to false, so it is rejected too. The
  // earlier value has to be a boolean only when present is true, the one case that reads it.
  if (base::json_member_or_null(record.value, "writtenValue") != false || !present.is_boolean() ||
      (present == true && !earlier.is_boolean()))
    return fail(kOldImageSwitchRecordInvalid);
  TSY_TRY(backup_legacy_codex_ledger(state, kImageSwitchRecord, record.text));

  const fs::path path = codex_config_path(state.codex_home);
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  if (text.has_value()) {
    TSY_ASSIGN_OR_RETURN(auto document, parse_codex_toml(*text));
    const auto image = document.get({"features", "image_gen"});
    if (image && toml_to_json(image) == json(false)) {
      if (present == true) {
        TSY_TRY(
            document.set({"features", "image_gen"}, toml_set_item_keep_decor(*toml_value_from_json(earlier), image)));
      } else {
        TSY_TRY(document.remove({"features", "image_gen"}));
        const auto features = toml_to_json(document.get({"features"}));
        if (features && features->is_object() && features->empty()) TSY_TRY(remove_features_table(document));
      }
      TSY_TRY(store::replace_client_file_if_unchanged(path, *text, document.text()));
    }
  }
  return remove_legacy_codex_ledger(state, kImageSwitchRecord, record.text);
}

}  // namespace tessary::clients
