#pragma once
// JSON files that requests consult on every call (a connection's model directory, the
// Claude Desktop ledger) kept parsed in memory: a file is read and parsed again only
// when its size or modification time changed, so a request costs a status check of
// the file instead of a read and a parse.
#include <filesystem>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace tessary::store {

// The file's document as last read, shared and never changed; null when the file is
// missing, unreadable or not JSON.
std::shared_ptr<const nlohmann::json> cached_json_document(const std::filesystem::path &path);

}  // namespace tessary::store
