#pragma once
// The web front end's local WebCrypto key, kept in the data directory as
// `native-webcrypto-key.json`: {"key": standard base64 of 16 bytes, "version": 1}, an
// owner-only file.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tessary::store {

// The 16-byte key; created (and read back) on first use. A damaged file is refused and
// left as it is, so the front end's stored logins are never lost to a new key.
Result<std::string> load_webcrypto_key(const std::filesystem::path &data_root);

}  // namespace tessary::store
