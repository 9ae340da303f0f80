#pragma once
// Where the continuation store keeps a conversation, how its owner is derived, how its
// JSON documents are read, and the sweep that keeps the store within its caps.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "dialects/continuation.hpp"
#include "dialects/continuation_writer.hpp"

namespace tessary::dialects {

inline constexpr std::size_t kMaxContinuationRecordBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kContinuationStoreBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kContinuationStoreFiles = 512;
inline constexpr std::int64_t kContinuationRecordLifetimeSeconds = 86400;

std::filesystem::path continuation_root(const std::filesystem::path &data_root);
// The directory records are written to, keyed by the session (or the connection).
std::filesystem::path conversation_dir(const std::filesystem::path &data_root, const ContinuationConnection &connection,
                                       std::string_view session_key);
// The directory of the former layout, only read.
std::filesystem::path older_conversation_dir(const std::filesystem::path &data_root,
                                             const ContinuationConnection &connection, std::string_view session_key);
std::string continuation_owner(const ContinuationConnection &connection);
bool is_record_hash(std::string_view text);

// A JSON object document of the store (as the writer knows it when it does,
// continuation_writer.hpp): null when absent, "续接上下文损坏" when its
// text is not a JSON object, the reader's message when it cannot be read. The document
// may be the one the writer holds: it is shared, not copied, so a caller that changes
// it copies it first.
Result<std::shared_ptr<const nlohmann::json>> read_continuation_document(const std::filesystem::path &path);

// The same, with the text pieces the writer keeps with a session document (its map
// entries are there: read them through `session_document_entry`); a document read from
// the disk has no pieces and holds its entries itself.
Result<KnownContinuationDocument> read_session_document(const std::filesystem::path &path);

struct ContinuationStoreSize {
  std::uint64_t bytes = 0;
  std::size_t files = 0;
};

// Deletes unprotected files, oldest first, while the store is over its caps, and any
// unprotected file older than a day, then the conversation folders left empty. Failures
// to list or delete are passed over.
// Answers the size of what is left.
ContinuationStoreSize sweep_continuations(const std::filesystem::path &data_root);

}  // namespace tessary::dialects
