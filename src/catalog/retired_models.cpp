#include "catalog/retired_models.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/plain_catalogs.hpp"
#include "store/state_files.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// Serialises every read-modify-write of the file (and the annotation's read), so that
// concurrent recordings never lose each other's changes.
std::mutex &retired_models_lock() {
  static std::mutex lock;
  return lock;
}

std::string lower_member(const json *object, std::string_view name) {
  return object ? base::lower_ascii(base::json_text_member(*object, name)) : std::string();
}

json empty_store() { return json{{"entries", json::object()}, {"version", 1}}; }

// The document a recording works on: any object whose "entries" is an object, kept
// whole (its version included) so that a recording never drops what the file holds.
Result<json> load_store_for_recording(const fs::path &data_dir) {
  auto document = read_retired_models(data_dir);
  if (!document.ok()) return document;
  const json *entries = base::json_member(*document, "entries");
  if (!document->is_object() || entries == nullptr || !entries->is_object())
    return fail(std::string(kRetiredModelsFormatInvalid));
  return document;
}

// The document the annotation reads. A document of another version is an empty store:
// refusing it would leave every model-list read failing until someone removed the file
// by hand.
Result<json> load_store_for_annotation(const fs::path &data_dir) {
  auto document = read_retired_models(data_dir);
  if (!document.ok()) return document;
  const json *version = base::json_member(*document, "version");
  if (document->is_object() && !(version && version->is_number_integer() && *version == 1)) {
    return empty_store();
  }
  const json *entries = base::json_member(*document, "entries");
  if (entries == nullptr || !entries->is_object()) return fail(std::string(kRetiredModelsFormatInvalid));
  return document;
}

bool is_live(const json &record, std::uint64_t now) {
  const json *expires = base::json_member(record, "expiresAt");
  return expires != nullptr && expires->is_number_unsigned() && expires->get<std::uint64_t>() > now;
}

// The file as a recording last saw it: its identity, size and modification time.
struct RetiredFileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const RetiredFileStamp &) const = default;
};

// Nothing when the file cannot be looked at.
std::optional<RetiredFileStamp> retired_file_stamp(const fs::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return RetiredFileStamp{};
    return std::nullopt;
  }
  return RetiredFileStamp{true, st.st_dev, st.st_ino, st.st_size,
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Records a normal answer found absent, in the file as it stood (by the text their key
// is the digest of): while the file stays as it was, another normal answer for them
// changes nothing and the file is not read again. Guarded by `retired_models_lock`.
struct KeysWithoutRecord {
  fs::path path;
  RetiredFileStamp stamp;
  std::set<std::string> keys;
};

constexpr std::size_t kKeysWithoutRecordLimit = 1024;

KeysWithoutRecord &keys_without_record() {
  static KeysWithoutRecord known;
  return known;
}

// What a record key is the digest of.
std::string retired_record_text(std::string_view connection_id, std::string_view catalog_identity,
                                std::string_view model_id) {
  std::string text;
  text.reserve(connection_id.size() + catalog_identity.size() + model_id.size() + 2);
  text.append(connection_id).push_back('\0');
  text.append(catalog_identity).push_back('\0');
  text.append(model_id);
  return text;
}

bool is_retirement_status(std::uint16_t status) {
  return status == 400 || status == 404 || status == 410 || status == 422;
}

}  // namespace

fs::path retired_models_path(const fs::path &data_dir) { return data_dir / "retired-models.json"; }

Result<json> read_retired_models(const fs::path &data_dir) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(retired_models_path(data_dir)));
  if (!text.has_value()) return empty_store();
  auto document = base::try_parse_json(*text);
  if (!document) return fail(kRetiredModelsCorrupt);
  return std::move(*document);
}

std::string retired_record_key(std::string_view connection_id, std::string_view catalog_identity,
                               std::string_view model_id) {
  return base::sha256_hex(retired_record_text(connection_id, catalog_identity, model_id));
}

bool detect_retired_model_error(std::uint16_t status, const json &body) {
  static constexpr std::array<std::string_view, 13> kExclusions = {
      "quota",       "balance", "credit", "billing", "rate_limit", "rate limit", "insufficient",
      "usage limit", "budget",  "额度",   "余额",    "欠费",       "限流"};
  static constexpr std::array<std::string_view, 6> kRetirementCodes = {"modeldeprecated",      "model_deprecated",
                                                                       "model_retired",        "model_discontinued",
                                                                       "model_decommissioned", "model_sunset"};
  if (!is_retirement_status(status)) return false;
  const json *error = base::json_member(body, "error");
  if (error == nullptr || !error->is_object()) {
    const json *response = base::json_member(body, "response");
    error = response ? base::json_member(*response, "error") : nullptr;
  }
  const std::string message = lower_member(error, "message");
  const std::string code = lower_member(error, "code");
  const std::string type = lower_member(error, "type");
  const std::string joined = code + " " + type + " " + message;
  for (auto term : kExclusions) {
    if (joined.find(term) != std::string::npos) return false;
  }
  for (auto retired : kRetirementCodes) {
    if (code == retired || type == retired) return true;
  }
  return RE2::PartialMatch(message, retired_notice_pattern());
}

Status record_retired_model(const fs::path &data_dir, std::string_view connection_id, std::string_view catalog_identity,
                            std::string_view model_id, std::uint16_t status, const json &body, bool completed) {
  if (connection_id.empty() || catalog_identity.empty() || model_id.empty()) return ok_status();
  if (!completed && !detect_retired_model_error(status, body)) return ok_status();

  std::lock_guard guard(retired_models_lock());
  const fs::path path = retired_models_path(data_dir);
  std::string text = retired_record_text(connection_id, catalog_identity, model_id);
  KeysWithoutRecord &known = keys_without_record();
  // Taken before the read: a change after it shows as another stamp next time.
  const std::optional<RetiredFileStamp> stamp = completed ? retired_file_stamp(path) : std::nullopt;
  if (stamp && known.path == path && known.stamp == *stamp && known.keys.contains(text)) return ok_status();
  const std::string key = base::sha256_hex(text);
  TSY_ASSIGN_OR_RETURN(auto loaded, load_store_for_recording(data_dir));
  json document = std::move(loaded);
  json &entries = document["entries"];

  const std::uint64_t now = base::now_unix_ms();
  for (auto it = entries.begin(); it != entries.end();) {
    it = is_live(*it, now) ? std::next(it) : entries.erase(it);
  }
  if (completed) {
    if (entries.erase(key) == 0) {
      if (stamp) {
        if (known.path != path || known.stamp != *stamp || known.keys.size() >= kKeysWithoutRecordLimit) {
          known.keys.clear();
          known.path = path;
          known.stamp = *stamp;
        }
        known.keys.insert(std::move(text));
      }
      return ok_status();
    }
  } else {
    entries[key] = json{{"expiresAt", now + kRetiredRecordLifetimeMs}};
  }
  known.keys.clear();
  return store::replace_file_atomically(path, base::wire_json(document));
}

Result<json> annotate_retired_models(const fs::path &data_dir, const json &connection, json entries) {
  std::lock_guard guard(retired_models_lock());
  TSY_ASSIGN_OR_RETURN(auto loaded, load_store_for_annotation(data_dir));
  if (!entries.is_array()) return entries;
  const json &records = (loaded)["entries"];
  const std::string connection_id = std::string(base::json_text_member(connection, "id"));
  const std::string identity = connection_cache_key(connection);
  const std::uint64_t now = base::now_unix_ms();
  for (json &entry : entries) {
    const json *record =
        base::json_member(records, retired_record_key(connection_id, identity, base::json_text_member(entry, "id")));
    if (record != nullptr && is_live(*record, now) && entry.is_object()) {
      entry["runtimeRetired"] = true;
    } else if (entry.is_object()) {
      entry.erase("runtimeRetired");
    }
  }
  return entries;
}

}  // namespace tessary::catalog
