// Sealed credential documents: any bytes stored at a credential path of a registered
// vault open to UTF-8 text, pass unchanged when they are no sealed document, or are
// refused with a message (never a crash). A text sealed by the writer opens to itself.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/utf8_text.hpp"
#include "fuzz_support.hpp"
#include "store/credential_store.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::filesystem::path root = fuzzing::scratch().path() / "data";
  static const bool registered = [] {
    store::register_legacy_vault({root, std::string(32, 'a'), "fuzz", std::string(32, 'k'), true});
    return true;
  }();
  (void)registered;
  const std::string text(fuzzing::as_text(data, size));
  const std::filesystem::path path = root / "settings.json";

  auto opened = store::decrypt_document(path, text);
  if (opened.ok() && !store::is_encrypted_document(text) && *opened != text) std::abort();
  if (opened.ok() && store::is_encrypted_document(text) && !base::is_valid_utf8(*opened)) std::abort();

  if (!base::is_valid_utf8(text)) return 0;
  auto sealed = store::encrypt_document(path, text);
  if (!sealed.ok()) std::abort();
  auto back = store::decrypt_document(path, *sealed);
  if (!back.ok() || *back != text) std::abort();
  return 0;
}
