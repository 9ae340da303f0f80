#pragma once
// Reads Codex's own conversation history (state databases and rollout files in the
// Codex home) to rebuild the context that an opaque compaction stood for. Everything
// here only reads; the files belong to Codex.
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

// One rollout record (line) at most; the rebuilt context at most.
inline constexpr std::size_t kMaxRolloutLineBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRestoredContextBytes = 8 * 1024 * 1024;

struct CodexConversation {
  // The provider that served the thread, from its session_meta record.
  std::string model_provider;
  // The items to put in front of the new input; empty when only the provider was asked.
  std::vector<nlohmann::json> context;
};

// Finds the thread's rollout file through the state databases and, when `want_context`,
// rebuilds the context from the compaction whose replacement history carries an item
// with opaque content whose SHA-256 hex is `checkpoint_key`. Nothing when the thread
// or the compaction is unknown; a message when the history cannot be trusted.
Result<std::optional<CodexConversation>> restore_codex_conversation_context(const std::filesystem::path &codex_home,
                                                                            std::string_view thread_id,
                                                                            std::string_view checkpoint_key,
                                                                            bool want_context);

// The same, keyed by the opaque "encrypted_content" text the client sent.
Result<std::optional<CodexConversation>> codex_checkpoint_for_session(const std::filesystem::path &codex_home,
                                                                      std::string_view thread_id,
                                                                      std::string_view encrypted_content,
                                                                      bool want_context);

// Reads one line (with its line feed) into `buffer`. False at a clean end of file; a
// message when the file ends inside a line. A line longer than the record limit is
// skipped and leaves `buffer` empty.
Result<bool> read_rollout_line(std::istream &in, std::string &buffer);

// The context a "compacted" record stands for: its replacement history (local
// checkpoints expanded) or, without one, its summary message as a user message.
Result<std::vector<nlohmann::json>> codex_replacement_history(const nlohmann::json &payload);

}  // namespace tessary::dialects
