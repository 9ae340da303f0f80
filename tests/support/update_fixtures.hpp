#pragma once
// Fixtures of the self-update tests: a release key pair made for the test, signed
// release documents, release archives built entry by entry (ustar, zstd), a feed server
// on 127.0.0.1 that serves a release document and an archive, and release builds made
// from a copy of this build.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace tessary::testing {

class ReleaseKey {
 public:
  explicit ReleaseKey(std::string id = "test-release-key");
  // {"schemaVersion": 1, "algorithm": "Ed25519", "keys": [{id, publicKey}]}
  nlohmann::json trusted_keys() const;
  // The envelope of `manifest`, signed with this key, naming `key_id` (this key's id
  // when null).
  std::string sign(const nlohmann::json &manifest, const nlohmann::json &key_id = nullptr) const;
  // The private key as PKCS#8 PEM, for the packaging script.
  std::string private_pem() const;
  const std::string &id() const { return id_; }

 private:
  std::string id_;
  std::string public_key_;
  std::string secret_key_;
};

struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' directory, '2' symbolic link, '1' hard link, '3' device
  std::string data;
  std::string link;
  unsigned mode = 0644;
};
// A zstd-compressed ustar archive of the entries.
std::string release_archive(const std::vector<TarEntry> &entries);
// The entries of a version folder whose bin/tessary is `program`.
std::vector<TarEntry> version_folder_entries(const std::string &program);

// Serves "/release.json" and, at any path ending in ".tar.zst", the archive, on 127.0.0.1.
class FeedServer {
 public:
  FeedServer();
  // Lets a held archive go first: the server waits for its handlers.
  ~FeedServer();
  FeedServer(const FeedServer &) = delete;
  FeedServer &operator=(const FeedServer &) = delete;
  std::string base() const;
  void set_release(std::string body);
  // `extra` more bytes than `bytes` go out after them.
  void set_archive(std::string bytes, std::string extra = "");
  // The archive stops after its first `bytes` until `release_archive` (or a minute
  // passes, so that a test that never releases it cannot hang its server).
  void hold_archive_after(std::size_t bytes);
  void release_archive();
  std::size_t archive_requests() const;
  std::size_t release_requests() const;
  FakeHttpServer &server() { return *server_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::optional<std::size_t> hold_at_;
  std::string release_;
  std::string archive_;
  std::string extra_;
  std::size_t archive_requests_ = 0;
  std::size_t release_requests_ = 0;
  std::unique_ptr<FakeHttpServer> server_;
};

// Waits for names to appear in one folder (inotify): a file written whole, moved in or
// created there after the watch began.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path &folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch &) = delete;
  FolderWatch &operator=(const FolderWatch &) = delete;
  // True once an event for `name` arrived (or arrived before); false after `timeout`.
  bool wait_for(const std::string &name, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::vector<std::string> seen_;
};

// A copy of `program` whose release stamp says `version` and trusts `keys`.
void stamp_release_build(const std::filesystem::path &program, const std::filesystem::path &copy,
                         const std::string &version, const nlohmann::json &keys);

}  // namespace tessary::testing
