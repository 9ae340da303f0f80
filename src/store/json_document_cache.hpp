#pragma once
// JSON files that requests consult on every call (a connection's model directory, the
// Claude Desktop ledger) kept parsed in memory: a file is read and parsed again only
// when its inode, size or modification time moved, or when this process replaced it,
// so a request costs one status call instead of a read and a parse.
#include <filesystem>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace tessary::store {

// The file's document as last read, shared and never changed; null when the file is
// missing, unreadable or not JSON.
std::shared_ptr<const nlohmann::json> cached_json_document(const std::filesystem::path &path);

// Drops what is kept for `path`: the atomic replace calls it once its rename is done,
// so a file this process rewrote is read again even when the new file's status
// matches the old one's (same size and a time within the clock's granularity).
void forget_cached_json_document(const std::filesystem::path &path);

}  // namespace tessary::store
