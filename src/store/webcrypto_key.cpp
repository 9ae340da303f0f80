/*
 * Loads the key from its JSON file or creates it when there is none. An existing file goes through
 * key_of and gives either its key or a refusal, never a new key. A new key is written, then read
 * back through the same key_of, and is returned only if the file decodes to the same bytes.
 */
#include "store/webcrypto_key.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/random.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace {

constexpr std::size_t kWebCryptoKeyBytes = 16;

// The key of a file that exists, or its refusal.
Result<std::string> key_of(const std::string &text) {
  auto doc = base::try_parse_json(text);
  if (!doc) return fail(kWebKeyCorrupt);
  const auto *version = base::json_member(*doc, "version");
  const auto *encoded = base::json_member(*doc, "key");
  if (!version || base::json_unsigned(*version) != 1u) return fail(kWebKeyVersionInvalid);
  std::optional<std::string> key;
  if (encoded && encoded->is_string()) key = base::decode_base64_strict(encoded->get<std::string>());
  if (!key) return fail(kWebKeyInvalid);
  // Well-formed base64 of the wrong length is reported like a wrong version; kWebKeyInvalid is
  // kept for a key that is absent, not a string or not decodable.
  if (key->size() != kWebCryptoKeyBytes) return fail(kWebKeyVersionInvalid);
  return std::move(*key);
}

}  // namespace

Result<std::string> load_webcrypto_key(const std::filesystem::path &data_root) {
  const auto path = data_root / "native-webcrypto-key.json";
  TSY_ASSIGN_OR_RETURN(auto text, read_state_file(path));
  if (text.has_value()) {
    auto key = key_of(*text);
    if (!key.ok()) return key;
    // The path check follows parsing, so a damaged file is reported as damaged first.
    TSY_TRY(check_private_path(path, false));
    return key;
  }
  auto key = platform::random_bytes(kWebCryptoKeyBytes);
  if (!key.ok()) return fail(kWebKeyCreateFailed);
  TSY_TRY(check_credential_path(data_root, path));
  const nlohmann::json doc = {{"key", base::encode_base64(*key)}, {"version", 1}};
  TSY_TRY(replace_file_if_unchanged(path, "", base::stored_json(doc)));
  TSY_TRY(check_private_path(path, false));
  auto back = read_state_file(path);
  // A refusal from key_of becomes an empty string here, which cannot equal 16 bytes, so it counts
  // as a failed read-back.
  if (!back.ok() || !back->has_value() || key_of(**back).value_or(std::string()) != *key)
    return fail(kWebKeyReadBackFailed);
  return key;
}

}  // namespace tessary::store
