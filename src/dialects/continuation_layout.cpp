#include "dialects/continuation_layout.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/continuation_writer.hpp"
#include "dialects/dialects_messages.hpp"
#include "store/state_files.hpp"

namespace tessary::dialects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string short_hash(std::string_view text) { return base::sha256_hex(text).substr(0, 32); }

struct ListedFile {
  fs::path path;
  std::uintmax_t size = 0;
  fs::file_time_type modified;
};

// What each conversation's owners.json protects, kept while that file is unchanged (every
// write replaces it, so its identity changes): a sweep parses only the documents written
// since the one before, not every conversation's, however many the store holds.
struct OwnersProtection {
  store::FileIdentity identity;
  std::vector<fs::path> files;
};
using OwnersProtections = std::map<fs::path, OwnersProtection>;

// What the last sweep learned; sweeps take turns.
struct SweepKnowledge {
  std::mutex mutex;
  OwnersProtections known;
};

SweepKnowledge &sweep_knowledge() {
  static SweepKnowledge knowledge;
  return knowledge;
}

// The files a conversation directory must keep: its owners.json while it parses, and
// the records it names as latest answer and latest compaction answer. What was learned
// moves from `known` (the last sweep's) to `seen`, which becomes the next sweep's.
void add_protected_files(const fs::path &dir, std::set<fs::path> &keep, OwnersProtections &known,
                         OwnersProtections &seen) {
  const fs::path owners_path = dir / "owners.json";
  const Result<std::optional<store::FileIdentity>> identity = store::state_file_identity(owners_path);
  const bool identified = identity.ok() && identity->has_value();
  if (identified) {
    if (auto it = known.find(owners_path); it != known.end() && it->second.identity == **identity) {
      keep.insert(it->second.files.begin(), it->second.files.end());
      seen.insert(known.extract(it));
      return;
    }
  }
  auto owners = read_continuation_document(owners_path);
  if (!owners.ok() || !owners.value()) return;
  OwnersProtection protection;
  protection.files.push_back(owners_path);
  for (const char *name : {"latestResponse", "compactSource"}) {
    const std::string hash = std::string(base::json_text_member(*owners.value(), name));
    if (is_record_hash(hash)) protection.files.push_back(dir / (hash + ".json"));
  }
  keep.insert(protection.files.begin(), protection.files.end());
  // Read after the identity was taken: a document replaced in between has a new identity
  // and is read again next time.
  if (identified) {
    protection.identity = **identity;
    seen.emplace(owners_path, std::move(protection));
  }
}

}  // namespace

fs::path continuation_root(const fs::path &data_root) { return data_root / "continuations"; }

fs::path conversation_dir(const fs::path &data_root, const ContinuationConnection &connection,
                          std::string_view session_key) {
  const std::string key = session_key.empty() ? "unscoped:" + connection.id : "session:" + std::string(session_key);
  return continuation_root(data_root) / short_hash(key);
}

fs::path older_conversation_dir(const fs::path &data_root, const ContinuationConnection &connection,
                                std::string_view session_key) {
  std::string key = connection.id;
  for (std::string_view part : {std::string_view(connection.base_url), std::string_view(connection.adapter),
                                std::string_view(connection.bearer_token), session_key}) {
    key += '\n';
    key += part;
  }
  return continuation_root(data_root) / short_hash(key);
}

std::string continuation_owner(const ContinuationConnection &connection) {
  const std::string &credential =
      connection.subscription_account_id.empty() ? connection.bearer_token : connection.subscription_account_id;
  return base::sha256_hex(connection.id + "\n" + connection.base_url + "\n" + connection.adapter + "\n" + credential);
}

bool is_record_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<KnownContinuationDocument> read_session_document(const fs::path &path) {
  KnownContinuationDocument known = known_session_document(path);
  if (known.doc) return known;
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  if (!text) return KnownContinuationDocument{};
  auto parsed = base::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return fail(std::string(kContinuationCorrupt));
  return KnownContinuationDocument{std::make_shared<const json>(std::move(*parsed)), nullptr};
}

Result<std::shared_ptr<const json>> read_continuation_document(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto read, read_session_document(path));
  return std::move(read.doc);
}

ContinuationStoreSize sweep_continuations(const fs::path &data_root) {
  SweepKnowledge &knowledge = sweep_knowledge();
  std::lock_guard knowledge_lock(knowledge.mutex);
  OwnersProtections seen;
  std::set<fs::path> keep;
  std::vector<ListedFile> files;
  std::uint64_t total = 0;
  std::vector<fs::path> conversations;
  std::error_code ec;
  for (fs::directory_iterator dirs(continuation_root(data_root), ec), end; !ec && dirs != end; dirs.increment(ec)) {
    std::error_code status_ec;
    if (!fs::is_directory(dirs->symlink_status(status_ec))) continue;
    conversations.push_back(dirs->path());
    add_protected_files(dirs->path(), keep, knowledge.known, seen);
    std::error_code list_ec;
    for (fs::directory_iterator it(dirs->path(), list_ec); !list_ec && it != end; it.increment(list_ec)) {
      std::error_code file_ec;
      if (!fs::is_regular_file(it->symlink_status(file_ec))) continue;
      ListedFile file{it->path(), fs::file_size(it->path(), file_ec), fs::last_write_time(it->path(), file_ec)};
      if (file_ec) continue;
      total += file.size;
      files.push_back(std::move(file));
    }
  }
  knowledge.known = std::move(seen);
  std::stable_sort(files.begin(), files.end(),
                   [](const ListedFile &a, const ListedFile &b) { return a.modified < b.modified; });
  std::size_t count = files.size();
  const auto expired_before =
      fs::file_time_type::clock::now() - std::chrono::seconds(kContinuationRecordLifetimeSeconds);
  for (const auto &file : files) {
    if (keep.contains(file.path)) continue;
    const bool over_caps = total > kContinuationStoreBytes || count > kContinuationStoreFiles;
    if (!over_caps && file.modified >= expired_before) continue;
    std::error_code remove_ec;
    if (fs::remove(file.path, remove_ec) && !remove_ec) {
      total -= file.size;
      --count;
    }
  }
  // A conversation whose files have all gone takes its folder with it, or every later
  // sweep would list it again; rmdir leaves a folder that still holds anything.
  for (const fs::path &dir : conversations) ::rmdir(dir.c_str());
  return {total, count};
}

}  // namespace tessary::dialects
