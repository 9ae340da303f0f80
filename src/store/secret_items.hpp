#pragma once
// Secret items: small named secrets (service + account -> bytes) kept by the platform.
// On this platform an item is an owner-only file (mode 0600) in an owner-only directory
// (mode 0700) under the data root: <data root>/secret-items/<service>/<account>, holding
// the secret as hex text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessary::store {

// The secret, or nothing when no such item exists.
Result<std::optional<std::string>> read_secret_item(const std::filesystem::path &data_root,
                                                    std::string_view service,
                                                    std::string_view account);
// Adds the item, or updates it when it already exists.
Status store_secret_item(const std::filesystem::path &data_root, std::string_view service,
                         std::string_view account, std::string_view secret);

}  // namespace tessary::store
