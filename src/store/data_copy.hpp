#pragma once
// The verified copy that moves the trace and log roots to another place.
//
// Every file is hashed (SHA-256, 64 KiB chunks, never held whole), copied to a
// temporary file beside its destination, synchronised, verified, checked against a
// second hash of the source and published under its final name by a hard link, which
// never overwrites anything. A destination that already holds the same bytes is
// accepted; one that holds other bytes stops the copy with both versions kept. The
// trace index is copied last with its session paths pointing at the new root.
// Sources are removed only after the caller has switched to the copies, and only when
// both sides still match what was copied.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::store {

namespace fs = std::filesystem;

// One root to move. `key` is the settings member it belongs to ("traceRoot",
// "logRoot") or empty for an archive directory.
struct StorageRootMove {
  std::string key;
  fs::path source;
  fs::path destination;
};

struct CopyJob {
  fs::path source;
  fs::path destination;
  fs::path source_root;
  fs::path destination_root;
  // The job belongs to the trace root, whose index is rewritten for its new place.
  bool in_trace_root = false;
};

// A copied file: the digest of its source and of what was written at the destination
// (they differ only for a rewritten trace index).
struct MovedFile {
  fs::path source;
  std::string source_sha256;
  fs::path destination;
  std::string written_sha256;
};

// Receives each progress payload: {"phase", "percent", "processedBytes", "totalBytes",
// "completedFiles", "totalFiles"} and, in the final one, "cleanupPending".
using ProgressSink = std::function<void(const nlohmann::json &)>;

// The progress context of one move. Each byte of a copied file passes the processed
// counter eight times (hash, copy, hash of the copy, second hash of the source; both
// sides in the verification before the switch; both sides again before removal), so
// the total is eight times the byte count of the sources.
struct CopyProgress {
  std::uint64_t processed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::size_t completed_files = 0;
  std::size_t total_files = 0;
  ProgressSink sink;
};

// "merging" payload of the current counters; percent stays at most 99.
nlohmann::json progress_payload(const CopyProgress &progress);
// Adds `bytes` to the processed counter (saturating) and reports one payload.
void track_copy_progress(CopyProgress &progress, std::uint64_t bytes);
// Lowercase SHA-256 hex of the file, reporting progress after every 64 KiB chunk.
Result<std::string> hash_file_with_progress(const fs::path &path, CopyProgress &progress);

bool is_index_file(const fs::path &path);

// Refuses a plan in which a source and its destination contain each other.
Status check_roots_apart(const std::vector<StorageRootMove> &plan);
// Every regular file of every source root as a job, trace indexes after all other
// files; refuses links and special files in the sources.
Result<std::vector<CopyJob>> collect_copy_jobs(const std::vector<StorageRootMove> &plan);
// Sets the totals of `progress` from the jobs' source sizes.
Status count_copy_work(const std::vector<CopyJob> &jobs, CopyProgress &progress);

// Copies the jobs in order. Destination directories are created below `data_root`'s
// rules for chosen directories. On failure the files already published stay at the
// destination and every source stays in place.
Result<std::vector<MovedFile>> copy_files(const std::vector<CopyJob> &jobs, const fs::path &data_root,
                                          CopyProgress &progress);
// Collects, counts and copies the files of every root of `plan` (which must have
// passed `check_roots_apart`), then creates every destination root, so that even an
// empty root exists at its new place.
Result<std::vector<MovedFile>> copy_storage_roots(const std::vector<StorageRootMove> &plan, const fs::path &data_root,
                                                  CopyProgress &progress);
// Before the switch: both sides of every copy must still hash to what was copied.
Status verify_moved_files(const std::vector<MovedFile> &moved, CopyProgress &progress);
// After the switch: removes each source whose both sides still match, then the empty
// directories of the source roots. Answers how many sources had to stay.
std::size_t remove_moved_sources(const std::vector<MovedFile> &moved, const std::vector<StorageRootMove> &plan,
                                 CopyProgress &progress);

}  // namespace tessary::store
