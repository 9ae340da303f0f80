#include "dialects/continuation_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "dialects/continuation_layout.hpp"
#include "store/state_files.hpp"
#include "platform/event_log.hpp"
#include "platform/full_sync.hpp"

namespace tessary::dialects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kSweepInterval = std::chrono::seconds(60);
constexpr auto kRoomWait = std::chrono::seconds(10);

// The identity of each document as this process last wrote it: a document still of
// that identity holds our own text and is replaced without reading it back first.
class OwnFiles {
 public:
  std::optional<store::FileIdentity> find(const fs::path &path) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(path.native());
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  void note(const fs::path &path, std::optional<store::FileIdentity> identity) {
    std::lock_guard lock(mutex_);
    if (!identity) {
      files_.erase(path.native());
      return;
    }
    // Far more than the store keeps; past it every document is read back once more.
    if (files_.size() >= kLimit) files_.clear();
    files_[path.native()] = *identity;
  }

 private:
  static constexpr std::size_t kLimit = 8 * kContinuationStoreFiles;
  std::mutex mutex_;
  std::unordered_map<std::string, store::FileIdentity> files_;
};

OwnFiles &own_files() {
  static OwnFiles files;
  return files;
}

Status write_atomically(const fs::path &path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  Result<store::FileIdentity> written = store::replace_own_file(path, own_files().find(path), text);
  if (!written.ok()) {
    own_files().note(path, std::nullopt);
    return std::move(written).take_error();
  }
  own_files().note(path, *written);
  return ok_status();
}

void report_unwritten(const fs::path &path, const std::string &error) {
  platform::log_event("Continuation not stored (" + path.filename().string() + "): " + error);
}

// When each store was last swept and how big it has grown since, from the sizes of
// the files written over.
class SweepSchedule {
 public:
  void note_written(const fs::path &data_root, std::uintmax_t old_size, bool existed, std::size_t new_size) {
    std::lock_guard lock(mutex_);
    Store &s = stores_[data_root];
    if (!existed) ++s.size.files;
    s.size.bytes = s.size.bytes - std::min<std::uint64_t>(s.size.bytes, existed ? old_size : 0) + new_size;
  }

  void sweep_if_due(const fs::path &data_root) {
    {
      std::lock_guard lock(mutex_);
      const Store &s = stores_[data_root];
      const bool over = s.size.bytes > kContinuationStoreBytes || s.size.files > kContinuationStoreFiles;
      if (s.swept && !over && Clock::now() - s.last < kSweepInterval) return;
    }
    const ContinuationStoreSize left = sweep_continuations(data_root);
    std::lock_guard lock(mutex_);
    Store &s = stores_[data_root];
    s.size = left;
    s.last = Clock::now();
    s.swept = true;
  }

 private:
  struct Store {
    bool swept = false;
    Clock::time_point last;
    ContinuationStoreSize size;
  };
  std::mutex mutex_;
  std::map<fs::path, Store> stores_;
};

SweepSchedule &sweep_schedule() {
  static SweepSchedule schedule;
  return schedule;
}

Status write_counted(const ContinuationDocumentWrite &write, const fs::path &data_root, const fs::path &path,
                     std::string_view text) {
  // The store's folder holds conversations: it is the owner's alone, also when it has
  // to be made again.
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (::mkdir(continuation_root(data_root).c_str(), 0700) != 0 && errno != EEXIST) return platform::os_error(errno);
  const std::uintmax_t old_size = fs::file_size(path, ec);
  Status written = write(path, text);
  if (written.ok()) sweep_schedule().note_written(data_root, ec ? 0 : old_size, !ec, text.size());
  return written;
}

struct Queued {
  fs::path data_root;
  fs::path path;
  std::shared_ptr<const json> doc;
  std::shared_ptr<const std::string> text;  // null: made from `doc` when written
  std::uint64_t seq = 0;
  bool last_of_publication = false;
  bool failed = false;

  std::size_t queued_size() const { return text ? text->size() : 0; }
  std::shared_ptr<const std::string> stored_text() const {
    return text ? text : std::make_shared<const std::string>(base::stored_json(*doc));
  }
};

// What identifies a file's current content well enough to trust a kept copy: every
// write replaces the file, so its inode and time change.
std::optional<store::FileIdentity> identity_of(const fs::path &path) {
  Result<std::optional<store::FileIdentity>> identity = store::state_file_identity(path);
  if (!identity.ok()) return std::nullopt;
  return *identity;
}

struct Kept {
  std::shared_ptr<const json> doc;
  store::FileIdentity signature;
};

// Records grow with their conversation; the kept ones are bounded by their stored size
// as well as by number.
constexpr std::size_t kKeptDocuments = 256;
constexpr std::uint64_t kKeptBytes = 32ull * 1024 * 1024;

class Writer {
 public:
  // What the thread uses is made first, so it is destroyed after the thread has ended
  // at exit.
  Writer() {
    sweep_schedule();
    own_files();
  }

  void start(ContinuationDocumentWrite write) {
    std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    write_ = write ? std::move(write) : ContinuationDocumentWrite(write_atomically);
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      accepting_ = true;
    } catch (const std::system_error &) {
      accepting_ = false;  // publications keep writing for themselves
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (--users_ > 0) return;
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    std::unique_lock lock(mutex_);
    accepting_ = false;
    room_.notify_all();
    // Documents whose write failed were kept for readers; one last attempt, in order.
    std::map<std::uint64_t, Queued> failed;
    for (const auto &[key, doc] : docs_) failed.emplace(doc.seq, doc);
    const ContinuationDocumentWrite write = write_;
    lock.unlock();
    for (const auto &[seq, doc] : failed) {
      Status written = write_counted(write, doc.data_root, doc.path, *doc.stored_text());
      if (!written.ok()) report_unwritten(doc.path, written.error());
    }
    lock.lock();
    docs_.clear();
    order_.clear();
    kept_.clear();
    kept_order_.clear();
    kept_bytes_ = 0;
    queued_bytes_ = 0;
    write_ = nullptr;
  }

  // False when background writing is off: the caller writes for itself.
  bool queue(const fs::path &data_root, std::vector<ContinuationDocument> &documents) {
    std::unique_lock lock(mutex_);
    if (!accepting_) return false;
    room_.wait_for(lock, kRoomWait, [this] {
      return !accepting_ || (order_.size() < kContinuationQueueDocuments && queued_bytes_ < kContinuationQueueBytes);
    });
    if (!accepting_) return false;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const std::string key = documents[i].path.native();
      auto found = docs_.find(key);
      if (found != docs_.end() && order_.erase(found->second.seq) > 0) queued_bytes_ -= found->second.queued_size();
      forget(key);
      Queued &doc = docs_[key];
      doc.data_root = data_root;
      doc.path = std::move(documents[i].path);
      doc.doc = std::move(documents[i].doc);
      doc.text = documents[i].text.empty() ? nullptr
                                           : std::make_shared<const std::string>(std::move(documents[i].text));
      doc.seq = ++next_seq_;
      doc.last_of_publication = i + 1 == documents.size();
      doc.failed = false;
      order_.emplace(doc.seq, key);
      queued_bytes_ += doc.queued_size();
    }
    wake_.notify_one();
    return true;
  }

  std::shared_ptr<const json> known(const fs::path &path) {
    std::unique_lock lock(mutex_);
    auto queued = docs_.find(path.native());
    if (queued != docs_.end()) return queued->second.doc;
    auto kept = kept_.find(path.native());
    if (kept == kept_.end()) return nullptr;
    Kept copy = kept->second;
    lock.unlock();
    // Changed or removed since it was written (the sweep, another program): read it anew.
    if (identity_of(path) != copy.signature) return nullptr;
    return copy.doc;
  }

  ContinuationDocumentWrite current_write() {
    std::lock_guard lock(mutex_);
    return write_ ? write_ : ContinuationDocumentWrite(write_atomically);
  }

 private:
  // Writes the queue front to back; on stop, drains it first.
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, stop, kSweepInterval, [this] { return !order_.empty(); });
      if (order_.empty()) {
        if (stop.stop_requested()) {
          accepting_ = false;
          room_.notify_all();
          return;
        }
        continue;
      }
      const auto front = order_.begin();
      const std::string key = front->second;
      order_.erase(front);
      const Queued doc = docs_.at(key);
      queued_bytes_ -= doc.queued_size();
      room_.notify_all();
      const bool queue_empty = order_.empty();
      const ContinuationDocumentWrite write = write_;
      lock.unlock();

      const std::shared_ptr<const std::string> stored = doc.stored_text();
      const std::string &text = *stored;
      Status written = write_counted(write, doc.data_root, doc.path, text);
      if (!written.ok()) report_unwritten(doc.path, written.error());
      // Read after the write, the signature may already be another writer's: a size that is
      // not ours means the file changed since, and no copy is kept for it.
      std::optional<store::FileIdentity> signature = written.ok() ? identity_of(doc.path) : std::nullopt;
      if (signature && signature->size != text.size()) signature.reset();
      // A publication's documents are all on disk once its last one is.
      if (written.ok() && (doc.last_of_publication || queue_empty)) sweep_schedule().sweep_if_due(doc.data_root);

      lock.lock();
      auto current = docs_.find(key);
      if (current != docs_.end() && current->second.seq == doc.seq) {
        if (!written.ok()) {
          current->second.failed = true;
          continue;
        }
        docs_.erase(current);
        if (signature && doc.doc && text.size() <= kKeptBytes) keep(key, Kept{doc.doc, *signature});
      }
    }
  }

  void keep(const std::string &key, Kept kept) {
    forget(key);
    kept_bytes_ += kept.signature.size;
    kept_.emplace(key, std::move(kept));
    kept_order_.push_back(key);
    while (kept_order_.size() > kKeptDocuments || kept_bytes_ > kKeptBytes) {
      const std::string oldest = std::move(kept_order_.front());
      kept_order_.pop_front();
      forget(oldest);
    }
  }

  void forget(const std::string &key) {
    auto found = kept_.find(key);
    if (found == kept_.end()) return;
    kept_bytes_ -= found->second.signature.size;
    kept_.erase(found);
    std::erase(kept_order_, key);
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any room_;
  // Every document queued, being written, or whose write failed, by path.
  std::unordered_map<std::string, Queued> docs_;
  // The documents still to write, by sequence number.
  std::map<std::uint64_t, std::string> order_;
  // Documents written lately, oldest first in kept_order_.
  std::unordered_map<std::string, Kept> kept_;
  std::deque<std::string> kept_order_;
  std::uint64_t kept_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t queued_bytes_ = 0;
  std::size_t users_ = 0;
  bool accepting_ = false;
  ContinuationDocumentWrite write_;
  std::jthread thread_;
};

Writer &writer() {
  static Writer instance;
  return instance;
}

}  // namespace

ContinuationWriting::ContinuationWriting(ContinuationDocumentWrite write) { writer().start(std::move(write)); }

ContinuationWriting::~ContinuationWriting() { writer().stop(); }

Status put_continuation_documents(const fs::path &data_root, std::vector<ContinuationDocument> documents) {
  if (writer().queue(data_root, documents)) return ok_status();
  const ContinuationDocumentWrite write = writer().current_write();
  for (const auto &doc : documents)
    TSY_TRY(write_counted(write, data_root, doc.path, doc.text.empty() ? base::stored_json(*doc.doc) : doc.text));
  sweep_schedule().sweep_if_due(data_root);
  return ok_status();
}

std::shared_ptr<const json> known_continuation_document(const fs::path &path) { return writer().known(path); }

}  // namespace tessary::dialects
