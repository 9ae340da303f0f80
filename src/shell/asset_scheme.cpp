/*
 * Answers a page's requests for asset files and puts the content security policy on every answer,
 * errors included. `serve_asset_scheme` checks the method, maps the root to the index page and
 * asks an `AssetSource` for the file. `directory_asset_source` makes such a source from a folder:
 * it first accepts only paths of plain segments, then opens the file one component at a time. A
 * failure in either step becomes an empty optional, which ends as a 404.
 */
#include "shell/asset_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii_text.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;

namespace {

// Each extension keeps its dot, so a name ending in ".mjs" does not match ".js".
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
};

SchemeAnswer with_policy(SchemeAnswer answer, std::string_view policy) {
  answer.headers.emplace_back("Content-Security-Policy", std::string(policy));
  // Browsers then keep to the declared type instead of guessing, so a script or style sheet with a
  // wrong type is refused.
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return answer;
}

bool plain_segment(std::string_view segment) {
  // The leading dot rules out "." and ".." as well as hidden files; the empty segment rules out
  // "//" and a trailing slash.
  if (segment.empty() || segment.front() == '.') return false;
  for (char c : segment) {
    // A percent sign is not in the set, so an encoded path is refused rather than decoded.
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// The relative path of a URL path made only of plain segments; nothing otherwise.
std::optional<fs::path> plain_relative_path(std::string_view path) {
  if (!path.starts_with("/")) return std::nullopt;
  path.remove_prefix(1);
  fs::path relative;
  // "/js/app.js" adds "js", then "app.js", and returns "js/app.js"; "/js/" fails at the empty
  // segment after its last slash.
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!plain_segment(segment)) return std::nullopt;
    relative /= std::string(segment);
    if (slash == std::string_view::npos) return relative;
    path.remove_prefix(slash + 1);
  }
}

// The file's bytes when every component below `directory` is a real directory or, at the
// end, a regular file; symbolic links are not followed.
std::optional<std::string> read_plain_file(const fs::path &directory, const fs::path &relative) {
  // The base directory itself may be reached through a link; the ban on links starts below it.
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const bool last = std::next(it) == relative.end();
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    // Each component is opened relative to the descriptor of its parent, so renaming a directory
    // already passed cannot redirect the walk. The parent is closed before the result is checked,
    // which leaves no descriptor behind on failure.
    const int next = ::openat(fd, it->c_str(), flags);
    ::close(fd);
    if (next < 0) return std::nullopt;
    fd = next;
  }
  struct stat info {};
  // A directory can also be opened read-only, so the type is checked, on the open descriptor
  // rather than by name.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // A read may return less than the buffer holds; only 0 means the end. An error discards the
    // bytes gathered so far, so a partial file is never served.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  // The path must be longer than the extension: "/LOGO.PNG" is an image, while a bare ".png" gets
  // the fallback type.
  for (const auto &[extension, type] : kContentTypes)
    if (path.size() > extension.size() &&
        base::equals_ignoring_ascii_case(path.substr(path.size() - extension.size()), extension))
      return std::string(type);
  return "application/octet-stream";
}

SchemeAnswer serve_asset_scheme(const AssetSource &source, std::string_view method, std::string_view path,
                                std::string_view content_security_policy) {
  SchemeAnswer answer;
  if (method != "GET") {
    answer.status = 405;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "Method Not Allowed";
    return with_policy(std::move(answer), content_security_policy);
  }
  if (path.empty() || path == "/") path = "/index.html";
  // Calling an empty `std::function` would throw, so a missing source is answered like a missing
  // file.
  std::optional<ServedAsset> asset = source ? source(path) : std::nullopt;
  if (!asset) {
    answer.status = 404;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "Not Found";
    return with_policy(std::move(answer), content_security_policy);
  }
  answer.content_type = std::move(asset->content_type);
  answer.body = std::move(asset->body);
  // The files change with the executable; a page always gets the running one's.
  answer.headers.emplace_back("Cache-Control", "no-cache");
  return with_policy(std::move(answer), content_security_policy);
}

AssetSource directory_asset_source(fs::path directory) {
  // The lambda owns its copy of the directory path and opens it anew on each request, so a folder
  // that is missing now causes no error until a file is asked for.
  return [directory = std::move(directory)](std::string_view path) -> std::optional<ServedAsset> {
    auto relative = plain_relative_path(path);
    if (!relative) return std::nullopt;
    auto bytes = read_plain_file(directory, *relative);
    if (!bytes) return std::nullopt;
    return ServedAsset{content_type_for(path), std::move(*bytes)};
  };
}

}  // namespace tessary::shell
