#include "support/update_fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/release_stamp.hpp"
#include "support/test_home.hpp"

namespace tessary::testing {

ReleaseKey::ReleaseKey(std::string id) : id_(std::move(id)) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  public_key_.assign(reinterpret_cast<char *>(pk), sizeof pk);
  secret_key_.assign(reinterpret_cast<char *>(sk), sizeof sk);
}

nlohmann::json ReleaseKey::trusted_keys() const {
  return {{"schemaVersion", 1},
          {"algorithm", "Ed25519"},
          {"keys", nlohmann::json::array({{{"id", id_}, {"publicKey", base::encode_base64(public_key_)}}})}};
}

std::string ReleaseKey::sign(const nlohmann::json &manifest, const nlohmann::json &key_id) const {
  const std::string payload = base::wire_json(manifest);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(payload.data()), payload.size(),
                       reinterpret_cast<const unsigned char *>(secret_key_.data()));
  return base::wire_json(
      {{"schemaVersion", 1},
       {"algorithm", "Ed25519"},
       {"keyId", key_id.is_null() ? nlohmann::json(id_) : key_id},
       {"payload", base::encode_base64(payload)},
       {"signature", base::encode_base64(std::string(reinterpret_cast<char *>(signature), sizeof signature))}});
}

std::string ReleaseKey::private_pem() const {
  // PKCS#8 of an Ed25519 key: a fixed prefix and the 32-byte seed.
  static const unsigned char kPrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                          0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  std::string der(reinterpret_cast<const char *>(kPrefix), sizeof kPrefix);
  der += secret_key_.substr(0, 32);
  return "-----BEGIN PRIVATE KEY-----\n" + base::encode_base64(der) + "\n-----END PRIVATE KEY-----\n";
}

namespace {

void put_octal(char *field, std::size_t length, std::uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 8));
    value /= 8;
  } while (value > 0);
  while (digits.size() < length - 1) digits.insert(digits.begin(), '0');
  std::memcpy(field, digits.data(), length - 1);
}

std::string tar_of(const std::vector<TarEntry> &entries) {
  std::string out;
  for (const TarEntry &entry : entries) {
    char header[512] = {};
    std::memcpy(header, entry.name.data(), std::min<std::size_t>(entry.name.size(), 100));
    put_octal(header + 100, 8, entry.mode);
    put_octal(header + 108, 8, 0);
    put_octal(header + 116, 8, 0);
    const std::uint64_t size = entry.type == '0' ? entry.data.size() : 0;
    put_octal(header + 124, 12, size);
    put_octal(header + 136, 12, 0);
    header[156] = entry.type;
    std::memcpy(header + 157, entry.link.data(), std::min<std::size_t>(entry.link.size(), 100));
    std::memcpy(header + 257,
                "ustar\0"
                "00",
                8);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    put_octal(header + 148, 7, sum);
    out.append(header, sizeof header);
    if (size > 0) {
      out += entry.data;
      out.append((512 - size % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace

std::string release_archive(const std::vector<TarEntry> &entries) {
  const std::string tar = tar_of(entries);
  std::string compressed(ZSTD_compressBound(tar.size()), '\0');
  const std::size_t size = ZSTD_compress(compressed.data(), compressed.size(), tar.data(), tar.size(), 3);
  compressed.resize(size);
  return compressed;
}

std::vector<TarEntry> version_folder_entries(const std::string &program) {
  return {{"./", '5', "", "", 0755},
          {"./bin/", '5', "", "", 0755},
          {"./bin/tessary", '0', program, "", 0755},
          {"./data/", '5', "", "", 0755},
          {"./licences/", '5', "", "", 0755},
          {"./licences/NOTICE", '0', "notice\n", "", 0644}};
}

FeedServer::FeedServer() {
  server_ = std::make_unique<FakeHttpServer>([this](FakeStream &stream) {
    const std::string target = stream.request().target;
    std::string body;
    std::string extra;
    {
      std::lock_guard lock(mutex_);
      if (target == "/release.json") {
        ++release_requests_;
        body = release_;
      } else if (target.ends_with(".tar.zst")) {
        ++archive_requests_;
        body = archive_;
        extra = extra_;
      } else {
        stream.respond(404, {{"content-length", "0"}});
        stream.finish();
        return;
      }
    }
    stream.respond(200, {{"content-length", std::to_string(body.size() + extra.size())}});
    std::optional<std::size_t> hold_at;
    {
      std::lock_guard lock(mutex_);
      if (target.ends_with(".tar.zst")) hold_at = hold_at_;
    }
    std::size_t at = 0;
    if (hold_at) {
      stream.write(std::string_view(body).substr(0, *hold_at));
      at = std::min(*hold_at, body.size());
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, std::chrono::minutes(1), [this] { return !hold_at_; });
    }
    for (; at < body.size(); at += 65536) stream.write(std::string_view(body).substr(at, 65536));
    if (!extra.empty()) stream.write(extra);
    stream.finish();
  });
}

FeedServer::~FeedServer() {
  release_archive();
  server_.reset();
}

std::string FeedServer::base() const { return server_->url(""); }

void FeedServer::set_release(std::string body) {
  std::lock_guard lock(mutex_);
  release_ = std::move(body);
}

void FeedServer::set_archive(std::string bytes, std::string extra) {
  std::lock_guard lock(mutex_);
  archive_ = std::move(bytes);
  extra_ = std::move(extra);
}

void FeedServer::hold_archive_after(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  hold_at_ = bytes;
}

void FeedServer::release_archive() {
  std::lock_guard lock(mutex_);
  hold_at_.reset();
  released_.notify_all();
}

std::size_t FeedServer::archive_requests() const {
  std::lock_guard lock(mutex_);
  return archive_requests_;
}

std::size_t FeedServer::release_requests() const {
  std::lock_guard lock(mutex_);
  return release_requests_;
}

FolderWatch::FolderWatch(const std::filesystem::path &folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::wait_for(const std::string &name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    alignas(inotify_event) char buffer[8192];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      if (event->len > 0 && (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)) != 0)
        seen_.push_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void stamp_release_build(const std::filesystem::path &program, const std::filesystem::path &copy,
                         const std::string &version, const nlohmann::json &keys) {
  // The program is hundreds of megabytes in a sanitized build: it is searched where it
  // lies and the copy is patched in place rather than held in memory twice.
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << program;
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  const auto size = static_cast<std::size_t>(info.st_size);
  void *mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED) << program;
  const std::string_view bytes(static_cast<const char *>(mapped), size);
  const std::string_view slot_head = "TSY-RELEASE-STAMP-1\n{\"version\":";
  const std::size_t at = bytes.find(slot_head);
  const bool twice = at != std::string_view::npos && bytes.find(slot_head, at + 1) != std::string_view::npos;
  ::munmap(mapped, size);
  ASSERT_NE(at, std::string_view::npos) << "no release stamp in " << program;
  ASSERT_FALSE(twice) << "two release stamps in " << program;
  ASSERT_LE(at + base::kReleaseStampSize, size);

  const std::string text = "TSY-RELEASE-STAMP-1\n" + base::wire_json({{"version", version}, {"keys", keys}});
  ASSERT_LT(text.size(), base::kReleaseStampSize);
  std::string slot = text;
  slot.resize(base::kReleaseStampSize, '\0');
  std::error_code ec;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  const int out = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0) << copy;
  const ssize_t written = ::pwrite(out, slot.data(), slot.size(), static_cast<off_t>(at));
  ::close(out);
  ASSERT_EQ(written, static_cast<ssize_t>(slot.size()));
  ::chmod(copy.c_str(), 0755);
}

}  // namespace tessary::testing
