#pragma once
// How the continuation store's documents reach the disk. Without background writing a
// publication writes its documents itself. While a `ContinuationWriting` lives (the
// gateway keeps one while it serves), a publication only queues them and one writer
// thread writes them through the atomic writer (fsync included), so no request waits on
// the disk or holds the store lock while it does. The thread starts writing a window
// after the first document of a quiet queue came (`kContinuationWriteWindow`, none by
// default: documents queued while a group is written make the next group anyway), so
// that the publications of a conversation within it make one write of its session
// document; it then writes what was queued by that moment, up to 512 documents at a
// time, in the order they were queued (after the rest it takes after each group,
// `kContinuationWriterRestLimit`), and syncs each directory once for them: first
// the records, then the documents that end their publications (the session documents
// that name them), so a record is on disk before the session document that names it. A
// queued document stays readable through `read_continuation_document` until it is on
// disk, so a restore right after a publication finds it. A document queued again
// before it was written replaces its queued text and moves to the end of the queue. A
// document's text is made when its turn to be written comes (a session document's from
// its pieces, continuation_text.hpp); a session document renewed while it was being
// written has its next text made as soon as the writer takes it, so a conversation
// published without pause still reaches the disk every other window.
// Ending the last `ContinuationWriting` writes everything still queued.
//
// The sweep runs after a publication's documents are written, and only when it is due:
// the first time for a store, a minute after the last one, or when the files written
// since would take the store past its caps.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "dialects/continuation_text.hpp"

namespace tessary::dialects {

// Writes one whole document; the default creates its directory and replaces the file
// atomically.
using ContinuationDocumentWrite = std::function<Status(const std::filesystem::path &path, std::string_view text)>;

// Past these a publication waits (at most ten seconds) for the writer to catch up.
inline constexpr std::size_t kContinuationQueueDocuments = 4096;
inline constexpr std::uint64_t kContinuationQueueBytes = 64ull * 1024 * 1024;
// How long the writer lets a quiet queue gather publications before it writes them; a
// queue a quarter full is written at once. A 50 ms window cost the gateway more CPU per
// request than it saved in file writes (one conversation at c=64), so the writer takes
// what is queued at once.
inline constexpr std::chrono::milliseconds kContinuationWriteWindow{0};
// After each group the writer rests as long as the group took, at most this long: under
// a sustained stream of publications it then works about half the time, however much
// its writes cost (on a busy disk far more than the requests that publish), and what a
// conversation publishes during a rest makes one write. A document reaches the disk at
// most this much later than without the rest.
inline constexpr std::chrono::milliseconds kContinuationWriterRestLimit{200};

class ContinuationWriting {
 public:
  // Turns background writing on for the process. Instances nest; the first one's
  // `write`, `window` and `rest_limit` are used (the default write when empty).
  explicit ContinuationWriting(ContinuationDocumentWrite write = {},
                               std::chrono::milliseconds window = kContinuationWriteWindow,
                               std::chrono::milliseconds rest_limit = kContinuationWriterRestLimit);
  // The last instance writes what is still queued, gives a document whose write failed
  // one more attempt, and stops the writer thread.
  ~ContinuationWriting();
  ContinuationWriting(const ContinuationWriting &) = delete;
  ContinuationWriting &operator=(const ContinuationWriting &) = delete;
};

// A document (never null; put_continuation_documents asserts it) and its stored text;
// an empty `text` is made from `doc` when the document is written (on the writer
// thread, while background writing is on). Once put, the document is shared with the
// writer and readers and never changed, until `take_continuation_document` hands it back
// to a single owner.
struct ContinuationDocument {
  std::filesystem::path path;
  std::shared_ptr<nlohmann::json> doc;
  std::string text;
  // A session document's text in pieces (continuation_text.hpp), used instead of dumping
  // `doc` whole; it travels with the document and is handed back with it.
  std::shared_ptr<SessionDocumentText> pieces = nullptr;
};

// Stores one publication's documents, in order, in the store under `data_root`:
// queued while background writing is on, else written now (stopping at the first
// failure, which is returned) and followed by the sweep when it is due. The caller
// holds the store lock.
Status put_continuation_documents(const std::filesystem::path &data_root, std::vector<ContinuationDocument> documents);

// A document the writer knows, with its text pieces when it has them (a session
// document's map entries are in those, continuation_text.hpp).
struct KnownContinuationDocument {
  std::shared_ptr<const nlohmann::json> doc;
  std::shared_ptr<const SessionDocumentText> pieces;
};

// The document at `path` as the writer knows it: queued and not yet on disk (or its
// write failed), or written by it and unchanged on disk since (the writer keeps the last
// few hundred it wrote, so a publication or restore need not read and parse them
// again); null when the writer does not know it. A session document's map entries are
// in its pieces: `known_session_document` answers them too.
std::shared_ptr<const nlohmann::json> known_continuation_document(const std::filesystem::path &path);
KnownContinuationDocument known_session_document(const std::filesystem::path &path);

// A document handed back by the writer, with its text pieces when it has them.
struct TakenContinuationDocument {
  std::shared_ptr<nlohmann::json> doc;
  std::shared_ptr<SessionDocumentText> pieces;
};

// The document at `path` taken from the writer, for the caller to change in place rather
// than copy, when nothing else holds it: a document still waiting in the queue, or being
// written once the writer has made its text (the caller queues its successor, as a
// publication does; while the writer is making that text, the caller waits for it), or
// one the writer kept after writing it while the file is still the one written. Null
// otherwise (read it instead). The caller holds the store lock, so no reader of that
// lock can be holding it.
TakenContinuationDocument take_continuation_document(const std::filesystem::path &path);

// Logs "Continuation not stored (<document>): <error>" (without the document's name when
// none is given), once per cause: the same error again is not logged until a document
// has been stored since. A full disk would otherwise log a line for every answer.
void log_continuation_not_stored(std::string_view error, std::string_view document = {});

}  // namespace tessary::dialects
