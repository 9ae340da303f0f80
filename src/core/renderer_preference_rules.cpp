/*
 * Holds the checks that decide which old preference keys, values, paths and result documents are
 * accepted. The key list is built from the fixed names plus at most one key made from the Codex
 * configuration path, and that key must pass the same test later applied to keys in a result.
 * Validating a result combines the key and value rules for each entry, and one bad entry refuses
 * the whole document. Nothing is kept between calls, and only the directory check touches the file
 * system.
 */
#include "core/renderer_preference_rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "core/core_messages.hpp"
#include "platform/ui_language.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Applies to the whole value before any rule for its key. A provider list therefore meets it
// before its own limits: 15 entries of 512 bytes take at least 7726 bytes as JSON and fit, 16 take
// at least 8241 and do not.
constexpr std::size_t kMaxValueBytes = 8192;
constexpr std::size_t kMaxPathSuffixBytes = 4096;
constexpr std::size_t kMaxProviderEntries = 128;
constexpr std::size_t kMaxProviderEntryBytes = 512;

constexpr std::string_view kTheme = "tessary.theme";
constexpr std::string_view kLanguage = "tessary.language";
constexpr std::string_view kSidebar = "tessary.sidebar";
constexpr std::string_view kOnboardingSeen = "tessary.onboardingSeen";
constexpr std::string_view kSections[] = {"application", "trace", "models"};

// "trace" gives "tessary:settings:trace:expanded:v1".
std::string section_key(std::string_view section) {
  return "tessary:settings:" + std::string(section) + ":expanded:v1";
}

bool is_section_key(std::string_view key) {
  return std::any_of(std::begin(kSections), std::end(kSections),
                     [&](std::string_view section) { return key == section_key(section); });
}

bool is_fixed_key(std::string_view key) {
  return key == kTheme || key == kLanguage || key == kSidebar || key == kOnboardingSeen || is_section_key(key);
}

// Control characters are C0, DEL and C1; in well-formed UTF-8 the C1 range is exactly
// the two-byte sequences C2 80 to C2 9F. Text that is not UTF-8 counts as holding one.
bool has_control_character(std::string_view text) {
  // The byte tests below rely on well-formed text, where C2 is always followed by a continuation
  // byte of at least 80.
  if (!base::is_valid_utf8(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 80 up would be negative and wrongly count as below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// An empty array is accepted. Entries are measured and searched after parsing, so a newline
// written as a JSON escape is found and refused too.
bool is_provider_list(std::string_view value) {
  auto parsed = base::try_parse_json(value);
  if (!parsed || !parsed->is_array() || parsed->size() > kMaxProviderEntries) return false;
  return std::all_of(parsed->begin(), parsed->end(), [](const json &entry) {
    if (!entry.is_string()) return false;
    const auto &text = entry.get_ref<const std::string &>();
    return text.size() <= kMaxProviderEntryBytes && !has_control_character(text);
  });
}

// Takes a null pointer so that a missing member can be passed straight in. Uppercase digits are
// refused.
bool is_hex_digest(const json *value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto &text = value->get_ref<const std::string &>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::vector<std::string> renderer_preference_keys_for(const fs::path &codex_config) {
  std::vector<std::string> keys = {std::string(kTheme), std::string(kLanguage), std::string(kSidebar),
                                   std::string(kOnboardingSeen)};
  for (std::string_view section : kSections) keys.push_back(section_key(section));
  // A Codex home named by a relative CODEX_HOME gives no acceptable key; asking the
  // worker for it would refuse the whole list.
  std::string providers = std::string(kMissingHistoryProvidersPrefix) + codex_config.string();
  if (is_migratable_preference_key(providers)) keys.push_back(std::move(providers));
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

bool is_migratable_preference_key(std::string_view key) {
  if (is_fixed_key(key)) return true;
  if (!key.starts_with(kMissingHistoryProvidersPrefix)) return false;
  const std::string_view path = key.substr(kMissingHistoryProvidersPrefix.size());
  // The empty test must precede front(), which is undefined on an empty view. The size limit
  // counts the path alone, without the prefix.
  return !path.empty() && path.size() <= kMaxPathSuffixBytes && path.front() == '/' && !has_control_character(path);
}

bool is_valid_preference_value(std::string_view key, std::string_view value) {
  if (value.size() > kMaxValueBytes) return false;
  if (key == kTheme) return is_one_of(value, {"day", "night", "system"});
  if (key == kLanguage) return platform::is_ui_language(value);
  if (key == kSidebar) return is_one_of(value, {"collapsed", "expanded"});
  if (key == kOnboardingSeen) return value == "true";
  if (is_section_key(key)) return is_one_of(value, {"true", "false"});
  // The fixed keys were all answered above, so only a key with the provider prefix gets this far.
  if (is_migratable_preference_key(key)) return is_provider_list(value);
  return false;
}

// Tests each prefix in turn: for "/a/b" these are "/", "/a" and "/a/b". The last component may be
// a file as well as a directory, since only links are refused.
Status check_preference_dir(const fs::path &path) {
  if (!path.is_absolute()) return fail(kPreferenceDirNotAbsolute);
  fs::path prefix;
  for (const fs::path &part : path) {
    prefix /= part;
    // lstat describes the link itself; stat would follow it and hide it from the test below.
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) {
      // Nothing can exist beneath a missing component, so the rest needs no look. Other errors
      // leave the question open and count as failures.
      if (errno == ENOENT) return ok_status();
      return fail(kPreferenceDirUncheckable);
    }
    if (S_ISLNK(info.st_mode)) return fail(kPreferenceDirLinked);
  }
  return ok_status();
}

Status validate_preference_result(const json &result, const std::vector<std::string> &keys) {
  const json *version = base::json_member(result, "version");
  const std::string_view status = base::json_text_member(result, "status");
  const bool status_known = status == "read" || status == "absent";
  if (version == nullptr || !version->is_number() || *version != 1 || !status_known)
    return fail(kPreferenceBackupVersionInvalid);
  // Only "read" needs a digest, and only its form is checked here.
  if (status == "read" && !is_hex_digest(base::json_member(result, "sourceSha256")))
    return fail(kPreferenceBackupFingerprintMissing);
  const json *values = base::json_member(result, "values");
  if (values == nullptr || !values->is_object()) return fail(kPreferenceBackupInvalid);
  for (const auto &[key, value] : values->items()) {
    // A key must be both requested and acceptable in itself, so a wrong entry in `keys` cannot let
    // it through. The string test stands before get_ref, which would throw on another type.
    const bool requested = std::find(keys.begin(), keys.end(), key) != keys.end();
    if (!requested || !is_migratable_preference_key(key) || !value.is_string() ||
        !is_valid_preference_value(key, value.get_ref<const std::string &>()))
      return fail(kPreferenceBackupValueInvalid);
  }
  return ok_status();
}

}  // namespace tessary::core
