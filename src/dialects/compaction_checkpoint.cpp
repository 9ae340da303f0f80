/*
 * Packs a summary into a prefixed base64 token and unpacks it again, giving nothing unless the
 * token passes each check.
 */
#include "dialects/compaction_checkpoint.hpp"

#include "base/base64.hpp"
#include "base/utf8_text.hpp"

namespace tessary::dialects {
namespace {

// Empty text counts as blank.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

}  // namespace

std::string encode_compaction_checkpoint(std::string_view summary) {
  return std::string(kCompactionCheckpointPrefix) + base::encode_base64(summary);
}

std::optional<std::string> decode_compaction_checkpoint(std::string_view encrypted_content) {
  if (!encrypted_content.starts_with(kCompactionCheckpointPrefix)) return std::nullopt;
  auto text = base::decode_base64_strict(encrypted_content.substr(kCompactionCheckpointPrefix.size()));
  // Encoding does not check the summary, so a token made from blank text decodes to nothing.
  if (!text || !base::is_valid_utf8(*text) || is_blank(*text)) return std::nullopt;
  return text;
}

}  // namespace tessary::dialects
