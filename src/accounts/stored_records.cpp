/*
 * Checks the shape of a parsed JSON record and copies out its typed values. A reader first gets
 * the values in key order from record_values, then passes each pointer to the read function for
 * its type, which reports a mismatch by returning false. Repeated keys are noted by the parser and
 * looked up through has_repeated_keys.
 */
#include "accounts/stored_records.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"

namespace tessary::accounts {

// The pointers refer into `record`, which must outlive them and stay unmodified.
std::optional<std::vector<const nlohmann::json *>> record_values(const nlohmann::json &record,
                                                                 std::span<const std::string_view> keys,
                                                                 bool repeated_keys) {
  std::vector<const nlohmann::json *> values;
  if (record.is_array()) {
    // Values in an array are known by position alone, so one too many or too few makes the whole
    // record unreadable.
    if (record.size() != keys.size()) return std::nullopt;
    for (const auto &value : record) values.push_back(&value);
    return values;
  }
  if (!record.is_object() || repeated_keys) return std::nullopt;
  for (std::string_view key : keys) {
    const nlohmann::json *value = base::json_member(record, key);
    if (!value) return std::nullopt;
    values.push_back(value);
  }
  return values;
}

bool read_text(const nlohmann::json *value, std::string &out) {
  if (!value || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_unsigned(const nlohmann::json *value, std::uint64_t &out) {
  auto number = base::json_unsigned(value);
  if (!number) return false;
  out = *number;
  return true;
}

bool read_flag(const nlohmann::json *value, bool &out) {
  if (!value || !value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool read_texts(const nlohmann::json *value, std::vector<std::string> &out) {
  if (!value || !value->is_array()) return false;
  // Drops what the caller had, such as defaults. A failure further on leaves a partial list: ["a",
  // 1] returns false with "a" in `out`.
  out.clear();
  for (const auto &item : *value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool has_repeated_keys(const base::JsonWithRepeats &doc, const std::string &pointer) {
  return doc.repeated_keys.count(pointer) > 0;
}

}  // namespace tessary::accounts
