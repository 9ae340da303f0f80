#include "platform/bound_sockets.hpp"

#include <string>

#include "platform/file_io.hpp"

namespace tessary::platform {

Result<bool> socket_path_bound(const std::filesystem::path &path) {
  TSY_ASSIGN_OR_RETURN(auto table, read_bytes_nofollow("/proc/net/unix"));
  // Each line ends in " <path>" for a socket bound to a path.
  const std::string ending = " " + path.string();
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    if (std::string_view(table).substr(at, end - at).ends_with(ending)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace tessary::platform
