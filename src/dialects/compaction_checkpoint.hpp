#pragma once
// Compaction checkpoints written by this gateway: "tsyc1:" followed by the standard
// base64 (canonical padding) of the summary text. Any other "encrypted_content" of a
// compaction item belongs to another service and cannot be replayed here.
#include <optional>
#include <string>
#include <string_view>

namespace tessary::dialects {

inline constexpr std::string_view kCompactionCheckpointPrefix = "tsyc1:";

// The checkpoint token for a summary text.
std::string encode_compaction_checkpoint(std::string_view summary);

// The summary text of one of our checkpoints; nothing when the prefix is missing, the
// rest is not canonical standard base64, or the text is not UTF-8 or is blank.
std::optional<std::string> decode_compaction_checkpoint(std::string_view encrypted_content);

}  // namespace tessary::dialects
