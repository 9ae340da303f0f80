/*
 * Turns one stored JSON record into an account entry, or into nothing when its values do not fit.
 */
#include "accounts/official_accounts.hpp"

#include <array>
#include <string_view>

#include "accounts/stored_records.hpp"

namespace tessary::accounts::official_accounts {

std::optional<Entry> read_entry(const nlohmann::json &record, bool repeated_keys) {
  static constexpr std::array<std::string_view, 2> kKeys = {"id", "auth"};
  auto v = record_values(record, kKeys, repeated_keys);
  if (!v) return std::nullopt;
  Entry e;
  // The indexes follow kKeys: 0 is the id, which must be text, and 1 is the auth object.
  if (!read_text((*v)[0], e.id) || !(*v)[1]->is_object()) return std::nullopt;
  e.auth = *(*v)[1];
  return e;
}

}  // namespace tessary::accounts::official_accounts
