#include "store/secret_items.hpp"

#include <sodium.h>

#include "base/digest.hpp"
#include "store/state_files.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

// Service and account names become path components, so only plain names pass.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> item_path(const fs::path &data_root, std::string_view service,
                           std::string_view account) {
  if (!is_plain_name(service) || !is_plain_name(account))
    return fail("secret item name is not a plain name");
  return data_root / "secret-items" / service / account;
}

}  // namespace

Result<std::optional<std::string>> read_secret_item(const fs::path &data_root,
                                                    std::string_view service,
                                                    std::string_view account) {
  auto path = item_path(data_root, service, account);
  if (!path.ok()) return std::move(path).take_error();
  auto text = store::read_state_file(*path);
  if (!text.ok() || !text->has_value()) return text;
  const std::string &hex = **text;
  std::string secret(hex.size() / 2, '\0');
  std::size_t len = 0;
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(reinterpret_cast<unsigned char *>(secret.data()), secret.size(), hex.data(),
                     hex.size(), nullptr, &len, nullptr) != 0 ||
      len != secret.size())
    return fail("secret item is damaged");
  return std::optional<std::string>(std::move(secret));
}

Status store_secret_item(const fs::path &data_root, std::string_view service,
                         std::string_view account, std::string_view secret) {
  auto path = item_path(data_root, service, account);
  if (!path.ok()) return std::move(path).take_error();
  auto items = store::prepare_private_directory(data_root, data_root / "secret-items");
  if (!items.ok()) return std::move(items).take_error();
  auto dir = store::prepare_private_directory(data_root, path->parent_path());
  if (!dir.ok()) return std::move(dir).take_error();
  return store::replace_file_atomically(*path, base::hex_encode(secret));
}

}  // namespace tessary::store
