/*
 * Copies the files of storage roots to new places and, in separate later steps, checks the copies
 * again and deletes the sources. copy_storage_roots turns the plan into jobs, totals their sizes
 * and runs them one by one; each job yields a MovedFile holding the digests of the source and of
 * what was written. verify_moved_files takes that list next, and remove_moved_sources comes last
 * because it deletes the originals. One CopyProgress should go through all three, as its total is
 * reckoned for their passes together. check_roots_apart belongs before the copying, since
 * copy_storage_roots does not call it.
 */
#include "store/data_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/digest.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "store/config_dirs.hpp"
#include "store/migration_index.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace {

// Size of the read buffers and the largest progress step: with full reads, a file of 150000 bytes
// reports 65536, 65536 and 18928.
constexpr std::size_t kChunkBytes = 65536;

// Unsigned addition wraps, and a wrapped sum is smaller than either operand, so one comparison
// detects the overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Reads up to one chunk, retrying an interrupted read; 0 at the end of the file.
Result<std::size_t> read_chunk(int fd, char *buffer) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, kChunkBytes);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return platform::os_error(errno);
  }
}

// hex() finishes the digest, so call it once, after the last update().
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const char *data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &length);
    return base::hex_encode(std::string_view(reinterpret_cast<const char *>(md), length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx_;
};

// The temporary name beside the destination: its extension becomes
// "storage-<pid>.tmp" (session-a.jsonl -> session-a.storage-77.tmp).
fs::path copy_temporary_path(const fs::path &destination) {
  fs::path temporary = destination;
  temporary.replace_extension("storage-" + std::to_string(::getpid()) + ".tmp");
  return temporary;
}

// What a job writes: the rewritten trace index, or the source's bytes.
struct CopyContent {
  std::optional<std::string> index_text;
  std::string source_sha256;
  std::string written_sha256() const { return index_text ? base::sha256_hex(*index_text) : source_sha256; }
};

// The trace root's own index. Recognised by the plan entry rather than by the
// destination's name, so a trace root moved into a directory of any name gets its
// session paths rewritten.
bool is_trace_index_job(const CopyJob &job) {
  return (job.in_trace_root || job.destination_root.filename() == "traces") &&
         job.source == job.source_root / "index.json";
}

// Compares an existing destination with what the job would write. Answers whether
// it is already the same file; a differing file is an error, both versions stay.
Result<bool> existing_destination_matches(const CopyJob &job, const CopyContent &content) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link counts as an existing, differing destination and
  // not as a free name.
  fs::file_type type = fs::symlink_status(job.destination, ec).type();
  if (type == fs::file_type::not_found) return false;
  if (type == fs::file_type::none) return platform::os_error(ec.value());
  if (content.index_text) {
    if (type == fs::file_type::regular) {
      Result<std::string> existing = platform::read_bytes_nofollow(job.destination);
      TSY_TRY(existing);
      if (*existing == *content.index_text) return true;
    }
    return fail(kCopyTraceIndexDiffers);
  }
  if (type == fs::file_type::regular) {
    // Counted in a throwaway object, because this extra pass is not part of the total that
    // count_copy_work sets up.
    CopyProgress untracked;
    Result<std::string> existing = hash_file_with_progress(job.destination, untracked);
    TSY_TRY(existing);
    if (*existing == content.source_sha256) return true;
  }
  return fail(kCopyTargetFileDiffers);
}

// Streams the source into the open temporary file, one progress step per chunk.
Status copy_source_into(const fs::path &source, int out_fd, CopyProgress &progress) {
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return platform::os_error(errno);
  std::array<char, kChunkBytes> buffer;
  for (;;) {
    Result<std::size_t> got = read_chunk(in.get(), buffer.data());
    TSY_TRY(got);
    if (*got == 0) return {};
    TSY_TRY(platform::write_all(out_fd, std::string_view(buffer.data(), *got)));
    track_copy_progress(progress, *got);
  }
}

// Writes, synchronises and verifies the temporary file, re-hashes the source and
// publishes the copy with a hard link (which refuses an existing destination).
Status write_verify_publish(const CopyJob &job, const CopyContent &content, int fd, const fs::path &temporary,
                            CopyProgress &progress) {
  if (content.index_text) {
    TSY_TRY(platform::write_all(fd, *content.index_text));
  } else {
    TSY_TRY(copy_source_into(job.source, fd, progress));
  }
  // Synchronised before the link is made, so that the final name does not appear ahead of its
  // durable contents.
  TSY_TRY(platform::full_sync_fd(fd));
  if (content.index_text) {
    Result<std::string> written = platform::read_bytes_nofollow(temporary);
    TSY_TRY(written);
    if (*written != *content.index_text) return fail(kCopyTraceIndexVerifyFailed);
  } else {
    Result<std::string> written = hash_file_with_progress(temporary, progress);
    TSY_TRY(written);
    if (*written != content.source_sha256) return fail(kCopyVerifyFailed);
  }
  // Catches a source that changed after copy_one took its digest. For a trace index this also
  // covers an edit made between the hashing and the separate read of its text.
  Result<std::string> again = hash_file_with_progress(job.source, progress);
  TSY_TRY(again);
  if (*again != content.source_sha256) {
    return fail(kCopySourceChanged);
  }
  // The destination may have appeared since existing_destination_matches looked; link() then fails
  // with EEXIST, whereas a rename would replace that file. If the directory sync below fails, the
  // published copy stays and a later run can accept it.
  if (::link(temporary.c_str(), job.destination.c_str()) != 0) return platform::os_error(errno);
  // The new directory entry must be durable before the source may ever be removed.
  return platform::sync_directory(job.destination.parent_path());
}

Status publish_copy(const CopyJob &job, const CopyContent &content, CopyProgress &progress) {
  fs::path temporary = copy_temporary_path(job.destination);
  // With O_EXCL an existing file of this name is an error, and the early return leaves that file
  // alone; the removal below applies only to a file created here.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return platform::os_error(errno);
  Status result = write_verify_publish(job, content, fd, temporary, progress);
  ::close(fd);
  std::error_code ignored;
  // Removes only the temporary name. After a successful link the data lives on under the
  // destination's name; after a failure the partial copy goes away.
  fs::remove(temporary, ignored);
  return result;
}

// Takes the source digest first, as the reference for the later comparisons. The rewritten index
// must exist before the destination is examined, because an existing index is compared with the
// new text and not with the source.
Result<MovedFile> copy_one(const CopyJob &job, const fs::path &data_root, CopyProgress &progress) {
  if (!job.destination.has_parent_path()) return fail(kCopyTargetInvalid);
  TSY_TRY(store::open_client_config_dir(data_root, job.destination.parent_path().string(), ""));
  CopyContent content;
  Result<std::string> digest = hash_file_with_progress(job.source, progress);
  TSY_TRY(digest);
  content.source_sha256 = *digest;
  if (is_trace_index_job(job)) {
    Result<std::string> bytes = platform::read_bytes_nofollow(job.source);
    TSY_TRY(bytes);
    Result<std::string> rewritten = verify_index_for_migration(*bytes, job.source_root, job.destination_root);
    TSY_TRY(rewritten);
    TSY_TRY(check_index_logs_present(*rewritten, job.destination_root));
    content.index_text = std::move(*rewritten);
  }
  Result<bool> already_there = existing_destination_matches(job, content);
  TSY_TRY(already_there);
  if (!*already_there) TSY_TRY(publish_copy(job, content, progress));
  return MovedFile{job.source, content.source_sha256, job.destination, content.written_sha256()};
}

// Hashes `path` and tells whether it still has `expected`; a hashing failure is an
// error.
Result<bool> still_matches(const fs::path &path, const std::string &expected, CopyProgress &progress) {
  Result<std::string> now = hash_file_with_progress(path, progress);
  TSY_TRY(now);
  return *now == expected;
}

}  // namespace

nlohmann::json progress_payload(const CopyProgress &progress) {
  std::uint64_t percent = 0;
  if (progress.total_bytes > 0) {
    // Held at 99, so the merging phase does not itself report completion. 50 of 200 bytes gives
    // 5000 / 200 = 25; an empty job list keeps 0 and avoids the division by zero.
    percent = std::min<std::uint64_t>(99, saturating_mul(progress.processed_bytes, 100) / progress.total_bytes);
  }
  return {{"phase", "merging"},
          {"percent", percent},
          {"processedBytes", progress.processed_bytes},
          {"totalBytes", progress.total_bytes},
          {"completedFiles", progress.completed_files},
          {"totalFiles", progress.total_files}};
}

void track_copy_progress(CopyProgress &progress, std::uint64_t bytes) {
  progress.processed_bytes = saturating_add(progress.processed_bytes, bytes);
  if (progress.sink) progress.sink(progress_payload(progress));
}

// Fails if the last part of `path` is a symbolic link. An empty file yields the digest of no input
// and reports no progress.
Result<std::string> hash_file_with_progress(const fs::path &path, CopyProgress &progress) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return platform::os_error(errno);
  Sha256 hash;
  std::array<char, kChunkBytes> buffer;
  for (;;) {
    Result<std::size_t> got = read_chunk(fd.get(), buffer.data());
    TSY_TRY(got);
    if (*got == 0) return hash.hex();
    hash.update(buffer.data(), *got);
    track_copy_progress(progress, *got);
  }
}

bool is_index_file(const fs::path &path) { return path.filename() == "index.json"; }

// Compares the two roots of each move in both directions. A destination inside its own source
// would mix the copies with the tree that is emptied afterwards.
Status check_roots_apart(const std::vector<StorageRootMove> &plan) {
  for (const StorageRootMove &entry : plan) {
    if (path_below(entry.source, entry.destination) || path_below(entry.destination, entry.source)) {
      return fail(kCopyRootsNested);
    }
  }
  return {};
}

Result<std::vector<CopyJob>> collect_copy_jobs(const std::vector<StorageRootMove> &plan) {
  std::vector<CopyJob> jobs;
  for (const StorageRootMove &entry : plan) {
    std::vector<fs::path> files;
    TSY_TRY(check_data_tree(entry.source, files));
    for (const fs::path &file : files) {
      // Relies on check_data_tree listing only files below entry.source; the result is
      // dereferenced untested.
      fs::path relative = *path_below(file, entry.source);
      jobs.push_back({file, entry.destination / relative, entry.source, entry.destination, entry.key == "traceRoot"});
    }
  }
  // Index files go last across all roots, so the other files are already at their destinations
  // when copy_one checks a rewritten trace index against its destination root. The stable form
  // keeps the order within both groups.
  std::stable_partition(jobs.begin(), jobs.end(), [](const CopyJob &job) { return !is_index_file(job.source); });
  return jobs;
}

Status count_copy_work(const std::vector<CopyJob> &jobs, CopyProgress &progress) {
  std::uint64_t sum = 0;
  for (const CopyJob &job : jobs) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(job.source, ec);
    if (ec) return platform::os_error(ec.value());
    sum = saturating_add(sum, size);
  }
  // An ordinary file is read or written in full eight times: copy_one hashes the source, copies
  // it, hashes the copy and re-hashes the source; verify_moved_files and remove_moved_sources each
  // hash both files. A 100-byte file thus counts 800. A trace index or an already present copy
  // reports fewer passes, so the sum may stay below the total. A change to the passes must change
  // this factor.
  progress.total_bytes = saturating_mul(sum, 8);
  progress.processed_bytes = 0;
  progress.completed_files = 0;
  progress.total_files = jobs.size();
  return {};
}

// Stops at the first failure and returns no list. The sources are untouched, and copies already
// published remain for the next run to recognise.
Result<std::vector<MovedFile>> copy_files(const std::vector<CopyJob> &jobs, const fs::path &data_root,
                                          CopyProgress &progress) {
  std::vector<MovedFile> moved;
  moved.reserve(jobs.size());
  for (const CopyJob &job : jobs) {
    Result<MovedFile> one = copy_one(job, data_root, progress);
    TSY_TRY(one);
    moved.push_back(std::move(*one));
    // Sends nothing by itself; the new count reaches the sink with the next tracked chunk.
    ++progress.completed_files;
  }
  return moved;
}

Result<std::vector<MovedFile>> copy_storage_roots(const std::vector<StorageRootMove> &plan, const fs::path &data_root,
                                                  CopyProgress &progress) {
  Result<std::vector<CopyJob>> jobs = collect_copy_jobs(plan);
  TSY_TRY(jobs);
  TSY_TRY(count_copy_work(*jobs, progress));
  Result<std::vector<MovedFile>> moved = copy_files(*jobs, data_root, progress);
  TSY_TRY(moved);
  for (const StorageRootMove &entry : plan) {
    // copy_one does this only for the parent directories of copied files, so a root whose source
    // held no files would otherwise be passed over.
    TSY_TRY(store::open_client_config_dir(data_root, entry.destination.string(), ""));
  }
  return moved;
}

// Each side is checked against its own digest, since a rewritten index differs from its source. A
// file that cannot be hashed returns that error; a mere mismatch returns the message asking for a
// retry.
Status verify_moved_files(const std::vector<MovedFile> &moved, CopyProgress &progress) {
  constexpr const char *kChanged = "文件在迁移期间发生变化，未切换目录；请重试";
  for (const MovedFile &file : moved) {
    Result<bool> source = still_matches(file.source, file.source_sha256, progress);
    TSY_TRY(source);
    Result<bool> destination = still_matches(file.destination, file.written_sha256, progress);
    TSY_TRY(destination);
    if (!*source || !*destination) return fail(kChanged);
  }
  return {};
}

// Reports no errors, only the number of sources left in place. A source is deleted only if both it
// and its copy can still be read and match their digests: with three files, one of them edited
// since the copy, two are deleted and 1 is returned.
std::size_t remove_moved_sources(const std::vector<MovedFile> &moved, const std::vector<StorageRootMove> &plan,
                                 CopyProgress &progress) {
  std::size_t pending = 0;
  for (const MovedFile &file : moved) {
    Result<bool> source = still_matches(file.source, file.source_sha256, progress);
    Result<bool> destination = still_matches(file.destination, file.written_sha256, progress);
    std::error_code ec;
    bool removable = source.ok() && *source && destination.ok() && *destination;
    if (!removable || !fs::remove(file.source, ec) || ec) ++pending;
  }
  // Runs after the file loop, since the directories are emptied only by those deletions.
  for (const StorageRootMove &entry : plan) remove_empty_dirs(entry.source);
  return pending;
}

}  // namespace tessary::store
