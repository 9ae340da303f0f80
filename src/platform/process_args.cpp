/*
 * Recovers this process's command line from /proc and searches argument lists for flags. An
 * unreadable command line gives an empty list, in which both searches find nothing.
 */
#include "platform/process_args.hpp"

#include <algorithm>

#include "platform/file_io.hpp"

namespace tessary::platform {
namespace {

// The kernel keeps a command line well under this.
constexpr std::size_t kCommandLineLimit = std::size_t{16} << 20;

}  // namespace

std::vector<std::string> process_arguments() {
  // /proc/self/cmdline holds argv as NUL-terminated strings.
  const std::string raw = read_regular_file_at_most("/proc/self/cmdline", kCommandLineLimit).value_or(std::string());
  std::vector<std::string> args;
  std::size_t start = 0;
  // "app\0--x\0" gives "app" and "--x": the last NUL adds no empty entry, while an empty argument
  // between two NULs is kept.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

bool process_has_argument(std::string_view flag) { return has_argument(process_arguments(), flag); }

bool has_argument(const std::vector<std::string> &args, std::string_view flag) {
  // The size test keeps `begin() + 1` valid for an empty list; the program name is not searched.
  return args.size() > 1 && std::any_of(args.begin() + 1, args.end(), [&](const std::string &a) { return a == flag; });
}

std::optional<std::string> argument_value(const std::vector<std::string> &args, std::string_view flag) {
  // The first match decides, and whatever follows it is the value, even another flag.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == flag) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

}  // namespace tessary::platform
