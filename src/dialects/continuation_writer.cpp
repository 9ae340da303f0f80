#include "dialects/continuation_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json_memory.hpp"
#include "base/json_text.hpp"
#include "dialects/continuation_layout.hpp"
#include "platform/event_log.hpp"
#include "platform/full_sync.hpp"
#include "store/grouped_replace.hpp"
#include "store/state_files.hpp"

namespace tessary::dialects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kSweepInterval = std::chrono::seconds(60);
constexpr auto kRoomWait = std::chrono::seconds(10);
// Documents the writer thread takes from the queue at once.
constexpr std::size_t kGroupDocuments = 512;
// How long a publication waits for the writer to make one document's text before it
// copies the document instead.
constexpr auto kTextWait = std::chrono::seconds(2);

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

// The store's folders this process has made or found in place, so that a document
// written again does not make its folders again. The sweep removes emptied
// conversation folders and this is forgotten with it; a folder removed by anyone else
// fails the write, which forgets it and writes once more after making it.
class MadeFolders {
 public:
  bool has(const fs::path &dir) {
    std::lock_guard lock(mutex_);
    return folders_.contains(dir.native());
  }
  void note(const fs::path &dir) {
    std::lock_guard lock(mutex_);
    if (folders_.size() >= kLimit) folders_.clear();
    folders_.insert(dir.native());
  }
  void forget_all() {
    std::lock_guard lock(mutex_);
    folders_.clear();
  }

 private:
  static constexpr std::size_t kLimit = 4 * kContinuationStoreFiles;
  std::mutex mutex_;
  std::unordered_set<std::string> folders_;
};

MadeFolders &made_folders() {
  static MadeFolders folders;
  return folders;
}

// Whether nothing is at `path` (asked after a failed write: its folder gone, or a
// temporary left in its way).
bool continuation_entry_absent(const fs::path &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status write_atomically_syncing(const fs::path &path, std::string_view text, bool sync_directory) {
  const fs::path dir = path.parent_path();
  const std::optional<store::FileIdentity> own = own_files().find(path);
  if (!made_folders().has(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    made_folders().note(dir);
  }
  Result<store::FileIdentity> written = sync_directory
                                            ? store::replace_own_file(path, own, text)
                                            : store::replace_own_file_leaving_directory_sync(path, own, text);
  // A temporary file in the way is one of ours whose process was killed before its
  // rename (the store's folder is the owner's alone, its documents written one at a
  // time): the target still holds its old text, and keeping the temporary would refuse
  // every later write of this document. It is removed and the write made again.
  if (!written.ok() && !continuation_entry_absent(store::temporary_path_for(path))) {
    std::error_code ec;
    fs::remove(store::temporary_path_for(path), ec);
    written = sync_directory ? store::replace_own_file(path, own, text)
                             : store::replace_own_file_leaving_directory_sync(path, own, text);
  }
  if (!written.ok()) {
    own_files().note(path, std::nullopt);
    return std::move(written).take_error();
  }
  own_files().note(path, *written);
  return ok_status();
}

Status write_atomically(const fs::path &path, std::string_view text) {
  return write_atomically_syncing(path, text, true);
}

// The writer thread's own form: the rename is made durable by one sync of each
// directory per group (`Writer::write_group`).
Status write_atomically_in_group(const fs::path &path, std::string_view text) {
  return write_atomically_syncing(path, text, false);
}

// The cause last logged of a continuation not stored; cleared by the next document
// stored, so that a cause that comes back is told again.
class UnstoredCause {
 public:
  bool first_report(std::string_view cause) {
    std::lock_guard lock(mutex_);
    if (last_ && *last_ == cause) return false;
    last_ = std::string(cause);
    return true;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    last_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> last_;
};

UnstoredCause &unstored_cause() {
  static UnstoredCause cause;
  return cause;
}

void report_unwritten(const fs::path &path, const std::string &error) {
  log_continuation_not_stored(error, path.filename().string());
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
      const bool over = over_caps(s.size);
      // When the last sweep could not get the store under its caps (what is left is
      // all protected), sweeping after every write would only list the same files
      // again: wait until a step's worth has been written since.
      const bool grown = !over_caps(s.left) || s.size.files >= s.left.files + kSweepStepFiles ||
                         s.size.bytes >= s.left.bytes + kSweepStepBytes;
      if (s.swept && !(over && grown) && Clock::now() - s.last < kSweepInterval) return;
    }
    const ContinuationStoreSize left = sweep_continuations(data_root);
    // Emptied conversation folders went with it.
    made_folders().forget_all();
    std::lock_guard lock(mutex_);
    Store &s = stores_[data_root];
    s.size = left;
    s.left = left;
    s.last = Clock::now();
    s.swept = true;
  }

 private:
  static constexpr std::size_t kSweepStepFiles = kContinuationStoreFiles / 8;
  static constexpr std::uint64_t kSweepStepBytes = kContinuationStoreBytes / 8;

  static bool over_caps(const ContinuationStoreSize &size) {
    return size.bytes > kContinuationStoreBytes || size.files > kContinuationStoreFiles;
  }

  struct Store {
    bool swept = false;
    Clock::time_point last;
    ContinuationStoreSize size;
    ContinuationStoreSize left;  // what the last sweep left
  };
  std::mutex mutex_;
  std::map<fs::path, Store> stores_;
};

SweepSchedule &sweep_schedule() {
  static SweepSchedule schedule;
  return schedule;
}

// The store's folder holds conversations: it is the owner's alone, also when it has
// to be made again.
Status make_store_folder(const fs::path &data_root) {
  const fs::path root = continuation_root(data_root);
  if (made_folders().has(root)) return ok_status();
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return platform::os_error(errno);
  made_folders().note(root);
  return ok_status();
}

Status write_counted(const ContinuationDocumentWrite &write, const fs::path &data_root, const fs::path &path,
                     std::string_view text) {
  TSY_TRY(make_store_folder(data_root));
  std::error_code ec;
  const std::uintmax_t old_size = fs::file_size(path, ec);
  // Only our own writer skips making a folder it made before.
  const bool folder_taken_as_made = made_folders().has(path.parent_path());
  Status written = write(path, text);
  if (!written.ok() && folder_taken_as_made && continuation_entry_absent(path.parent_path())) {
    made_folders().forget_all();
    TSY_TRY(make_store_folder(data_root));
    written = write(path, text);
  }
  if (written.ok()) {
    sweep_schedule().note_written(data_root, ec ? 0 : old_size, !ec, text.size());
    unstored_cause().clear();
  }
  return written;
}

// A document's stored text: from its pieces when it has them (a session document),
// else dumped whole.
std::string continuation_document_text(const json &doc, const SessionDocumentText *pieces) {
  return pieces ? pieces->text(doc) : base::stored_json(doc);
}

// What a document and its text pieces hold in memory.
std::uint64_t document_bytes_held(const json *doc, const SessionDocumentText *pieces) {
  if (doc == nullptr) return 0;
  return pieces ? pieces->document_bytes_held(*doc) : base::json_held_bytes(*doc);
}

struct Queued {
  fs::path data_root;
  fs::path path;
  std::shared_ptr<json> doc;
  std::shared_ptr<SessionDocumentText> pieces;
  std::shared_ptr<const std::string> text;  // null: made from `doc` when written
  std::uint64_t seq = 0;
  bool last_of_publication = false;
  bool failed = false;
  bool text_pending = false;  // the writer thread is making its text
  bool text_made = false;     // the writer thread has made its text (it is written)
  // It follows a version that was taken for writing and then renewed before its text
  // was made (so never written): its text is made as soon as the writer takes it.
  bool text_first = false;
  std::uint64_t held = 0;  // what it holds against the queue's bound (queue)

  std::size_t queued_size() const { return held; }
  std::shared_ptr<const std::string> stored_text() const {
    return text ? text : std::make_shared<const std::string>(continuation_document_text(*doc, pieces.get()));
  }
  // Nothing but the queue entry (and the caller) holds the document: no reader and no
  // writer thread making its text.
  bool held_by_queue_alone() const { return doc.use_count() == 1 && (!pieces || pieces.use_count() == 1); }
};

// What identifies a file's current content well enough to trust a kept copy: every
// write replaces the file, so its inode and time change.
std::optional<store::FileIdentity> identity_of(const fs::path &path) {
  Result<std::optional<store::FileIdentity>> identity = store::state_file_identity(path);
  if (!identity.ok()) return std::nullopt;
  return *identity;
}

struct Kept {
  std::shared_ptr<json> doc;
  std::shared_ptr<SessionDocumentText> pieces;
  store::FileIdentity signature;
  // What it counts against the bound: the parsed document and its text pieces.
  std::uint64_t held = 0;
};

// Records grow with their conversation, and a session document with its entries (about
// two hundred bytes each, kept compactly in its pieces); the kept ones are bounded by what they hold as
// well as by number. The bound holds the session documents of 64 conversations of a
// couple of thousand answers each: past it every publication would read its session
// document again, which costs far more than the publication itself.
constexpr std::size_t kKeptDocuments = 256;
constexpr std::uint64_t kKeptBytes = 128ull * 1024 * 1024;

class Writer {
 public:
  // What the thread uses is made first, so it is destroyed after the thread has ended
  // at exit.
  Writer() {
    sweep_schedule();
    own_files();
    made_folders();
  }

  void start(ContinuationDocumentWrite write, std::chrono::milliseconds window, std::chrono::milliseconds rest_limit) {
    std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    window_ = window;
    rest_limit_ = rest_limit;
    window_open_ = false;
    // Our own atomic writer leaves the directory syncs to the group; a write handed in
    // does all of its work itself.
    group_syncs_directories_ = !write;
    write_ = write ? std::move(write) : ContinuationDocumentWrite(write_atomically_in_group);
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
    const ContinuationDocumentWrite write =
        group_syncs_directories_ ? ContinuationDocumentWrite(write_atomically) : write_;
    lock.unlock();
    for (const auto &[seq, doc] : failed) {
      Status written = write_counted(write, doc.data_root, doc.path, *doc.stored_text());
      if (!written.ok()) report_unwritten(doc.path, written.error());
    }
    lock.lock();
    docs_.clear();
    order_.clear();
    kept_.clear();
    retired_.clear();
    kept_order_.clear();
    text_first_.clear();
    kept_bytes_ = 0;
    queued_bytes_ = 0;
    write_ = nullptr;
  }

  // False when background writing is off: the caller writes for itself.
  bool queue(const fs::path &data_root, std::vector<ContinuationDocument> &documents) {
    // Counted before the lock: a document is not changed once it is put. A session
    // document (the one with pieces) is the conversation's state, renewed in place by
    // every publication and bounded as a kept document: the queue counts its text.
    std::vector<std::uint64_t> held;
    held.reserve(documents.size());
    for (const ContinuationDocument &document : documents) {
      held.push_back(document.text.capacity() +
                     (document.pieces || !document.doc ? 0 : base::json_held_bytes(*document.doc)));
    }
    std::unique_lock lock(mutex_);
    if (!accepting_) return false;
    room_.wait_for(lock, kRoomWait, [this] {
      return !accepting_ || (order_.size() < kContinuationQueueDocuments && queued_bytes_ < kContinuationQueueBytes);
    });
    if (!accepting_) return false;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const std::string key = documents[i].path.native();
      bool text_first = text_first_.erase(key) > 0;
      auto found = docs_.find(key);
      if (found != docs_.end()) {
        if (order_.erase(found->second.seq) > 0)
          queued_bytes_ -= found->second.queued_size();
        else if (!found->second.text_made)
          text_first = true;  // its group will pass it over
        text_first = text_first || found->second.text_first;
        retire(std::move(found->second.doc), std::move(found->second.pieces));
      }
      forget(key);
      Queued &doc = docs_[key];
      doc.data_root = data_root;
      doc.path = std::move(documents[i].path);
      doc.doc = std::move(documents[i].doc);
      doc.pieces = std::move(documents[i].pieces);
      doc.text =
          documents[i].text.empty() ? nullptr : std::make_shared<const std::string>(std::move(documents[i].text));
      doc.seq = ++next_seq_;
      doc.last_of_publication = i + 1 == documents.size();
      doc.failed = false;
      doc.text_pending = false;
      doc.text_made = false;
      doc.text_first = text_first;
      doc.held = held[i];
      order_.emplace(doc.seq, key);
      queued_bytes_ += doc.queued_size();
    }
    // The writer is woken when a window opens and when the queue fills, not by every
    // publication within the window.
    if (!window_open_) {
      window_open_ = true;
      window_opened_ = Clock::now();
      wake_.notify_one();
    } else if (queue_filling()) {
      wake_.notify_one();
    }
    return true;
  }

  KnownContinuationDocument known(const fs::path &path) {
    std::unique_lock lock(mutex_);
    auto queued = docs_.find(path.native());
    if (queued != docs_.end()) return {queued->second.doc, queued->second.pieces};
    auto kept = kept_.find(path.native());
    if (kept == kept_.end()) return {};
    KnownContinuationDocument copy{kept->second.doc, kept->second.pieces};
    const store::FileIdentity signature = kept->second.signature;
    lock.unlock();
    // Changed or removed since it was written (the sweep, another program): read it anew.
    if (identity_of(path) != signature) return {};
    return copy;
  }

  TakenContinuationDocument take(const fs::path &path) {
    std::unique_lock lock(mutex_);
    // Making one document's text is far cheaper than copying the whole document.
    text_made_.wait_for(lock, kTextWait, [&] {
      const auto queued = docs_.find(path.native());
      return queued == docs_.end() || !queued->second.text_pending;
    });
    if (auto queued = docs_.find(path.native()); queued != docs_.end()) {
      // Waiting for its turn, or being written from the text the writer already made of
      // it (not failed): its successor replaces it in the queue anyway. A session
      // document is renewed by every publication, so taking it while its last text is
      // written spares a copy of the whole document.
      Queued &doc = queued->second;
      if (doc.failed || !doc.held_by_queue_alone()) return {};
      // The writer thread's release of its share comes before any change the caller makes.
      std::atomic_thread_fence(std::memory_order_acquire);
      TakenContinuationDocument taken{std::move(doc.doc), std::move(doc.pieces)};
      // Taken from a group before its text was made, this version is never written: the
      // successor the caller queues has its text made first.
      if (order_.erase(doc.seq) > 0)
        queued_bytes_ -= doc.queued_size();
      else if (!doc.text_made)
        text_first_.insert(queued->first);
      if (doc.text_first) text_first_.insert(queued->first);
      docs_.erase(queued);
      room_.notify_all();
      return taken;
    }
    auto kept = kept_.find(path.native());
    // Only the keeping holds it, and no one can take a share of it from here on.
    if (kept == kept_.end() || kept->second.doc.use_count() != 1 ||
        (kept->second.pieces && kept->second.pieces.use_count() != 1))
      return {};
    // The last reader's release of its share comes before any change the caller makes.
    std::atomic_thread_fence(std::memory_order_acquire);
    TakenContinuationDocument taken{std::move(kept->second.doc), std::move(kept->second.pieces)};
    const store::FileIdentity signature = kept->second.signature;
    forget(path.native());
    lock.unlock();
    if (identity_of(path) != signature) return {};
    return taken;
  }

  ContinuationDocumentWrite current_write() {
    std::lock_guard lock(mutex_);
    return write_ && !group_syncs_directories_ ? write_ : ContinuationDocumentWrite(write_atomically);
  }

 private:
  // Writes the queue front to back in groups; on stop, drains it first.
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The last document queued when the current window closed: the groups written
    // before the next window are those queued up to it.
    std::uint64_t window_end = 0;
    Clock::time_point rest_until;
    for (;;) {
      wake_.wait_for(lock, stop, kSweepInterval, [this] { return !order_.empty() || !retired_.empty(); });
      if (!retired_.empty()) {
        std::vector<std::shared_ptr<const void>> retired = std::move(retired_);
        retired_.clear();
        lock.unlock();
        retired.clear();
        lock.lock();
      }
      if (order_.empty()) {
        if (stop.stop_requested()) {
          accepting_ = false;
          room_.notify_all();
          return;
        }
        continue;
      }
      // After a group the writer rests as long as the group took, up to its limit:
      // publications renewed meanwhile make one write, so under a sustained stream the
      // writer works about half the time whatever its writes cost. A filling queue or
      // the end of the writing ends the rest.
      if (Clock::now() < rest_until) {
        wake_.wait_until(lock, stop, rest_until, [this] { return queue_filling(); });
        if (order_.empty()) continue;
      }
      if (order_.begin()->first > window_end) {
        // The publications of a conversation within the window make one write of its
        // session document; ending the writing or a filling queue closes it at once.
        wake_.wait_until(lock, stop, window_opened_ + window_, [this] { return queue_filling(); });
        window_open_ = false;
        if (order_.empty()) continue;
        window_end = order_.rbegin()->first;
      }
      std::vector<Written> group;
      while (!order_.empty() && order_.begin()->first <= window_end && group.size() < kGroupDocuments) {
        const auto front = order_.begin();
        Written item{front->second, docs_.at(front->second)};
        // The document stays the queue's alone until its text is made (make_text).
        item.doc.doc.reset();
        item.doc.pieces.reset();
        order_.erase(front);
        queued_bytes_ -= item.doc.queued_size();
        group.push_back(std::move(item));
      }
      room_.notify_all();
      const ContinuationDocumentWrite write = write_;
      const bool sync_directories = group_syncs_directories_;
      const std::chrono::milliseconds rest_limit = rest_limit_;
      lock.unlock();

      const Clock::time_point began = Clock::now();
      write_group(write, sync_directories, group);
      const Clock::time_point ended = Clock::now();
      rest_until = ended + std::min<Clock::duration>(ended - began, rest_limit);

      lock.lock();
      for (Written &item : group) {
        auto current = docs_.find(item.key);
        if (current == docs_.end() || current->second.seq != item.doc.seq) continue;
        if (item.skipped) continue;
        if (!item.status.ok()) {
          current->second.failed = true;
          continue;
        }
        Kept kept{std::move(current->second.doc), std::move(current->second.pieces), {}, 0};
        docs_.erase(current);
        if (item.signature && kept.doc && item.text->size() <= kKeptBytes / 2) {
          kept.signature = *item.signature;
          keep(item.key, std::move(kept));
        }
      }
    }
  }

  // One document of a group and what its write came to.
  struct Written {
    std::string key;
    Queued doc;
    std::shared_ptr<const std::string> text;
    Status status;
    std::optional<store::FileIdentity> signature;
    bool skipped = false;
  };

  // The document's text, made when its turn to be written comes: false when a later
  // publication has taken it over or queued its successor since (which is written after
  // its own records). The writer holds the document only while it makes the text; a
  // publication that wants it meanwhile waits for that (take), so a session document
  // renewed while its group is written is neither copied nor made into text in vain.
  bool make_text(Written &item) {
    Queued doc;
    {
      std::lock_guard lock(mutex_);
      auto current = docs_.find(item.key);
      if (current == docs_.end() || current->second.seq != item.doc.seq) return false;
      if (current->second.text) {
        item.text = current->second.text;
        current->second.text_made = true;
        return true;
      }
      current->second.text_pending = true;
      doc.doc = current->second.doc;
      doc.pieces = current->second.pieces;
    }
    item.text = doc.stored_text();
    doc.doc.reset();
    doc.pieces.reset();
    {
      std::lock_guard lock(mutex_);
      auto current = docs_.find(item.key);
      if (current != docs_.end() && current->second.seq == item.doc.seq) {
        current->second.text_pending = false;
        current->second.text_made = true;
      }
    }
    text_made_.notify_all();
    return true;
  }

  // Writes a group without the lock. Each document is written and renamed into place as
  // before, but a directory is synced once for the group's documents in it rather than
  // once per document. The documents that end a publication (its session document) are
  // renamed only after the others (the records they name) are durable, so a record is
  // still on disk before the document that names it. Then the sweep, when due.
  void write_group(const ContinuationDocumentWrite &write, bool sync_directories, std::vector<Written> &group) {
    // A document whose last version was passed over has its text made now: renewed
    // again while the records are written, this text is still written after them.
    for (Written &item : group)
      if (item.doc.text_first && !make_text(item)) item.skipped = true;
    for (const bool naming : {false, true}) {
      std::map<fs::path, Status> directories;
      for (Written &item : group) {
        if (item.doc.last_of_publication != naming || item.skipped) continue;
        // Queued again while the group was being written (a session document every
        // publication renews): the newer text is written after its own records.
        if (!item.text && !make_text(item)) {
          item.skipped = true;
          continue;
        }
        item.status = write_counted(write, item.doc.data_root, item.doc.path, *item.text);
        if (item.status.ok() && sync_directories) directories.emplace(item.doc.path.parent_path(), Status());
      }
      for (auto &[directory, synced] : directories) synced = platform::sync_directory(directory);
      for (Written &item : group) {
        if (item.doc.last_of_publication != naming || item.skipped) continue;
        if (item.status.ok() && sync_directories) item.status = directories.at(item.doc.path.parent_path());
        if (!item.status.ok()) {
          report_unwritten(item.doc.path, item.status.error());
          continue;
        }
        // Read after the write, the signature may already be another writer's: a size that
        // is not ours means the file changed since, and no copy is kept for it.
        // Our own atomic writer knows the identity it gave the file.
        item.signature = sync_directories ? own_files().find(item.doc.path) : identity_of(item.doc.path);
        if (item.signature && item.signature->size != item.text->size()) item.signature.reset();
      }
    }
    // A publication's documents are all on disk once its last one is.
    std::set<fs::path> roots;
    for (const Written &item : group)
      if (item.status.ok() && !item.skipped) roots.insert(item.doc.data_root);
    for (const auto &root : roots) sweep_schedule().sweep_if_due(root);
  }

  void keep(const std::string &key, Kept kept) {
    forget(key);
    kept.held = document_bytes_held(kept.doc.get(), kept.pieces.get());
    // A document that would take half the bound would push out all the others.
    if (kept.held > kKeptBytes / 2) return;
    kept_bytes_ += kept.held;
    kept_.emplace(key, std::move(kept));
    kept_order_.push_back(key);
    while (kept_order_.size() > kKeptDocuments || kept_bytes_ > kKeptBytes) {
      const std::string oldest = std::move(kept_order_.front());
      kept_order_.pop_front();
      forget(oldest);
    }
  }

  // A document let go under the lock is freed by the writer thread after it: a session
  // document is large, and a publication would free it while holding the store.
  void retire(std::shared_ptr<json> doc, std::shared_ptr<SessionDocumentText> pieces) {
    if (doc) retired_.push_back(std::move(doc));
    if (pieces) retired_.push_back(std::move(pieces));
  }

  void forget(const std::string &key) {
    auto found = kept_.find(key);
    if (found == kept_.end()) return;
    retire(std::move(found->second.doc), std::move(found->second.pieces));
    kept_bytes_ -= found->second.held;
    kept_.erase(found);
    std::erase(kept_order_, key);
  }

  // Whether the queue is a quarter full: its window closes at once.
  bool queue_filling() const {
    return order_.size() >= kContinuationQueueDocuments / 4 || queued_bytes_ >= kContinuationQueueBytes / 4;
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any room_;
  std::condition_variable_any text_made_;
  // Every document queued, being written, or whose write failed, by path.
  std::unordered_map<std::string, Queued> docs_;
  // The documents still to write, by sequence number.
  std::map<std::uint64_t, std::string> order_;
  // Documents written lately, oldest first in kept_order_.
  std::unordered_map<std::string, Kept> kept_;
  std::deque<std::string> kept_order_;
  // Documents let go under the lock, for the writer thread to free (retire).
  std::vector<std::shared_ptr<const void>> retired_;
  // The documents whose next version has its text made first (Queued::text_first).
  std::unordered_set<std::string> text_first_;
  // A window opens when a document comes while none is open (queue).
  std::chrono::milliseconds window_ = kContinuationWriteWindow;
  std::chrono::milliseconds rest_limit_ = kContinuationWriterRestLimit;
  bool window_open_ = false;
  Clock::time_point window_opened_;
  std::uint64_t kept_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t queued_bytes_ = 0;
  std::size_t users_ = 0;
  bool accepting_ = false;
  bool group_syncs_directories_ = false;
  ContinuationDocumentWrite write_;
  std::jthread thread_;
};

Writer &writer() {
  static Writer instance;
  return instance;
}

}  // namespace

ContinuationWriting::ContinuationWriting(ContinuationDocumentWrite write, std::chrono::milliseconds window,
                                         std::chrono::milliseconds rest_limit) {
  writer().start(std::move(write), window, rest_limit);
}

ContinuationWriting::~ContinuationWriting() { writer().stop(); }

Status put_continuation_documents(const fs::path &data_root, std::vector<ContinuationDocument> documents) {
  for ([[maybe_unused]] const ContinuationDocument &document : documents) assert(document.doc != nullptr);
  if (writer().queue(data_root, documents)) return ok_status();
  const ContinuationDocumentWrite write = writer().current_write();
  for (const auto &doc : documents)
    TSY_TRY(write_counted(write, data_root, doc.path,
                          doc.text.empty() ? continuation_document_text(*doc.doc, doc.pieces.get()) : doc.text));
  sweep_schedule().sweep_if_due(data_root);
  return ok_status();
}

KnownContinuationDocument known_session_document(const fs::path &path) { return writer().known(path); }

std::shared_ptr<const json> known_continuation_document(const fs::path &path) { return writer().known(path).doc; }

TakenContinuationDocument take_continuation_document(const fs::path &path) { return writer().take(path); }

void log_continuation_not_stored(std::string_view error, std::string_view document) {
  if (!unstored_cause().first_report(error)) return;
  const std::string error_text(error);
  platform::log_event(document.empty() ? "Continuation not stored: " + error_text
                                       : "Continuation not stored (" + std::string(document) + "): " + error_text);
}

}  // namespace tessary::dialects
