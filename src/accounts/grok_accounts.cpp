/*
 * Turns one stored JSON record into a Registration, giving nothing at all if any of its three
 * texts cannot be read.
 */
#include "accounts/grok_accounts.hpp"

#include <array>
#include <string_view>

#include "accounts/stored_records.hpp"

namespace tessary::accounts::grok_accounts {

std::optional<Registration> read_registration(const nlohmann::json &record, bool repeated_keys) {
  // The order here fixes the indexes used below.
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "label", "email"};
  auto v = record_values(record, kKeys, repeated_keys);
  if (!v) return std::nullopt;
  Registration r;
  if (!read_text((*v)[0], r.id) || !read_text((*v)[1], r.label) || !read_text((*v)[2], r.email)) return std::nullopt;
  return r;
}

}  // namespace tessary::accounts::grok_accounts
