/*
 * Walks the numbered entries of /proc and compares the file name of each process's executable with
 * the wanted names, stopping at the first match.
 */
#include "platform/running_programs.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/full_sync.hpp"

namespace tessary::platform {

namespace {

bool all_digits(const char *name) {
  // Without this check an empty name would pass the loop and count as a number.
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

}  // namespace

Result<bool> program_running(const std::vector<std::string_view> &names) {
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) return os_error(errno);
  bool found = false;
  while (!found) {
    // readdir returns null both at the end and on an error, and only errno tells them apart; an
    // earlier readlink may have left a value in it.
    errno = 0;
    const dirent *entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (!all_digits(entry->d_name)) continue;
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
    // A link that fills the whole buffer may have been cut short, so its last part cannot be
    // relied on.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(target)) continue;
    // A replaced executable reads as "<path> (deleted)" and no longer ends in its name.
    const std::string_view path(target, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view name = path.substr(slash + 1);
    found = std::find(names.begin(), names.end(), name) != names.end();
  }
  // Saved first because closedir may overwrite errno.
  const int read_error = errno;
  ::closedir(proc);
  if (!found && read_error != 0) return os_error(read_error);
  return found;
}

}  // namespace tessary::platform
