#pragma once
// Codex's conversation files (JSON Lines under "sessions" and "archived_sessions" of
// its home) as the history migration reads and rewrites them: only the first line, the
// session_meta record that names the conversation's provider, ever changes. Codex may
// be writing a file at any moment, so a rewrite never waits for it: it takes Codex's
// exclusive lock without blocking or gives up, and replaces the file only when nothing
// about it changed since its first line was read.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::clients {

// Appends the regular ".jsonl" files below `dir`, not following symbolic links; a
// missing directory adds nothing.
Status collect_jsonl_files(const std::filesystem::path &dir, std::vector<std::filesystem::path> &files);

struct SessionFirstLine {
  std::string line;        // without its line feed
  nlohmann::json record;   // the parsed object, type "session_meta"
  struct stat stamp = {};  // the file's metadata when the line was read
};

// The first line of a conversation file; nothing when the file is not one we may touch
// (no line feed within the first MiB, not JSON, not a session_meta record, unreadable).
std::optional<SessionFirstLine> read_session_first_line(const std::filesystem::path &path);

// The record's payload.model_provider ("openai" when absent).
std::string session_provider(const nlohmann::json &record);

// Replaces the first line with `new_line` (line feed added) through
// "rewrite-<ms>.tmp" beside the file. Refuses a symbolic link, a file locked by
// someone else, a file whose metadata differs from `first.stamp`, and one that grows
// during the copy; the file stays as it was then.
Status rewrite_session_first_line(const std::filesystem::path &path, const SessionFirstLine &first,
                                  const std::string &new_line);

}  // namespace tessary::clients
