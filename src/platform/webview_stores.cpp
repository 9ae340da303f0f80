/*
 * Names, finds and deletes website data stores by working on their folders directly. A data root's
 * canonical path is hashed into an identifier, and the identifier's text is the folder name that
 * removal looks for under both store roots. Removal deletes and lists again until no wanted name
 * is left or the time runs out, whereas clearing empties the folders it is given in one pass. No
 * state is kept between calls: the file system is the only record of which stores exist.
 */
#include "platform/webview_stores.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "base/digest.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"
#include "platform/platform_messages.hpp"

namespace tessary::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The identifiers that have a folder in one of the store folders; nothing when a store
// folder exists but cannot be listed.
std::optional<std::vector<std::string>> known_store_names() {
  // A store with both a data and a cache folder is listed twice, which does not matter to a caller
  // that only searches for names.
  std::vector<std::string> names;
  for (const fs::path &root : {webview_store_data_dir(), webview_store_cache_dir()}) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    // A failed increment also turns the iterator into the end iterator, so only `ec` tells a
    // complete listing from one cut short.
    if (ec) return std::nullopt;
  }
  return names;
}

void remove_store_folders(const std::string &name) {
  for (const fs::path &root : {webview_store_data_dir(), webview_store_cache_dir()}) {
    // The error is dropped on purpose: the caller's next listing shows whether the folder went.
    std::error_code ec;
    // remove_all does not follow links: a link planted under a store's name goes, its
    // target stays.
    fs::remove_all(root / name, ec);
  }
}

}  // namespace

std::string webview_store_id_text(const WebviewStoreId &id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[id[i] >> 4];
    text += kDigits[id[i] & 0x0F];
  }
  return text;
}

Status check_persistent_webview_support() { return ok_status(); }

Result<WebviewStoreId> check_isolated_store_dir(const fs::path &directory) {
  std::error_code ec;
  // Resolving the path needs an existing directory, so the data root must be created before its
  // identifier is asked for.
  const fs::path canonical = fs::canonical(directory, ec);
  if (ec) return fail(kIsolatedStoreDirMissing);
  std::string input("app.tessary.validation.persistent-test.v1");
  // A path cannot contain a NUL, so the fixed prefix and the path can never run together. It is
  // appended as a character because a string literal would end at it.
  input += '\0';
  input += canonical.native();
  const std::string digest = base::sha256_raw(input);
  WebviewStoreId id;
  std::copy_n(digest.begin(), id.size(), id.begin());
  // The masks keep the low bits and replace the high ones: 0xC7 becomes 0x47 here, and in byte 8
  // it becomes 0x87.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

Status remove_isolated_webview_store(const std::vector<WebviewStoreId> &ids, std::chrono::milliseconds time_limit) {
  const auto deadline = Clock::now() + time_limit;
  for (;;) {
    auto known = known_store_names();
    if (!known) return fail(kWebviewStoreCleanupUnknown);
    std::vector<std::string> left;
    for (const WebviewStoreId &id : ids) {
      std::string name = webview_store_id_text(id);
      if (std::find(known->begin(), known->end(), name) != known->end()) left.push_back(std::move(name));
    }
    if (left.empty()) return ok_status();
    // Checked after the listing and before the deletion, so a store gone by the deadline still
    // counts as success, while a time limit of zero fails on an existing store without deleting
    // it.
    if (Clock::now() >= deadline) return fail(kWebviewStoreInUse);
    for (const std::string &name : left) remove_store_folders(name);
    // A store the web engine still has open can come back while its process winds down;
    // look again shortly rather than trusting the first removal.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Status clear_webview_store_folders(const fs::path &data_dir, const fs::path &cache_dir, WebviewDataScope scope) {
  std::vector<fs::path> folders = {cache_dir};
  if (scope == WebviewDataScope::everything) folders.push_back(data_dir);
  for (const fs::path &folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return os_error(ec.value());
    // The entries are collected first because removing files while a directory iterator is running
    // leaves it unspecified what the iterator still returns.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return os_error(ec.value());
    for (const fs::path &entry : entries) {
      fs::remove_all(entry, ec);
      // The first failure ends the clearing; what was removed before it stays removed, and the
      // data folder is not reached if the cache folder fails.
      if (ec) return os_error(ec.value());
    }
  }
  return ok_status();
}

}  // namespace tessary::platform
