/*
 * Keeps a fingerprint of configuration text in one small file per client and later tells whether a
 * given text still has that fingerprint. Writing and matching build the path with the same
 * function and hash the text the same way, so a change to either must be made on both sides.
 */
#include "clients/subscription_route_marker.hpp"

#include <string>

#include "base/digest.hpp"
#include "clients/clients_messages.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

bool is_client_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

std::filesystem::path subscription_route_marker_path(const std::filesystem::path &data_dir,
                                                     std::string_view client_key) {
  return data_dir / ("subscription-" + std::string(client_key) + "-route.json");
}

Status write_subscription_route_marker(const std::filesystem::path &data_dir, std::string_view client_key,
                                       std::string_view text) {
  // The key becomes part of a file name, so it is checked before the path is built; a key with a
  // separator or a dot is refused.
  if (!is_client_key(client_key)) return fail(kInvalidClient);
  return store::replace_file_atomically(subscription_route_marker_path(data_dir, client_key), base::sha256_hex(text));
}

Result<bool> subscription_route_marker_matches(const std::filesystem::path &data_dir, const store::Provider *selected,
                                               std::string_view client_key, std::string_view text) {
  // An invalid key answers false here, not the error that writing gives, and the marker is not
  // read.
  if (selected == nullptr || selected->subscription_account_id.empty() || !is_client_key(client_key)) return false;
  TSY_ASSIGN_OR_RETURN(auto marker, store::read_state_file(subscription_route_marker_path(data_dir, client_key)));
  return marker.has_value() && *marker == base::sha256_hex(text);
}

}  // namespace tessary::clients
