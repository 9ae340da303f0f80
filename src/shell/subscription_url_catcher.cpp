#include "shell/subscription_url_catcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "net/url_parts.hpp"

namespace tessary::shell {

namespace {

bool is_catcher_path(const std::filesystem::path &path) {
  if (path.filename() != "opened-url") return false;
  for (const auto &part : path)
    if (part == "claude-subscription-homes") return true;
  return false;
}

bool write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int catch_subscription_url(const std::string &url, const std::optional<std::string> &url_file) {
  if (!url_file) return 1;
  const std::filesystem::path path(*url_file);
  if (!is_catcher_path(path)) return 1;
  auto parts = net::parse_url_parts(url);
  if (!parts) return 1;
  if (!(parts->scheme == "https" || (parts->scheme == "http" && parts->host == "127.0.0.1"))) return 1;
  // Never through a symbolic link: the file lies in a directory other programs can see
  // into, and a planted link would make us overwrite whatever it points at.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  bool written = write_all(fd, url) && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  return written ? 0 : 1;
}

}  // namespace tessary::shell
