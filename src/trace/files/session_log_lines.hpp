#pragma once
// Whole lines in session logs.
//
// A session log holds one record per line, each ended by "\n" (trace_record.hpp has
// the record). A line is added with one write(), but a kill can still cut that write
// anywhere and a full disk can stop it part way. So a log never keeps an unfinished
// last line: a failed append is cut back to the length before it, and before appending
// (and when the writer lease is taken) a log whose last byte is not "\n" is cut back to
// its last complete line. The bytes cut are a record that was never reported written.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file_io.hpp"

namespace tessary::trace {

// Where something other than a regular file stands in a log's place, it is moved aside
// under the log's name followed by this (and "-2", "-3", ... when taken), left as it is.
inline constexpr std::string_view kForeignEntrySuffix = ".not-a-log";

// Opens a log for reading and appending, creating it with mode 600; a symbolic link is
// never followed, and nothing is waited on: anything but a regular file in the log's
// place (a pipe, a directory, a link) is moved aside and a new log created.
Result<platform::UniqueFd> open_log_for_append(const std::filesystem::path &log);
// Creates a log for reading and appending, mode 600, only where no file of that name is:
// none (no error) when there is one, which is left as it is. `status` receives the new
// log's status.
Result<std::optional<platform::UniqueFd>> create_log_for_append(const std::filesystem::path &log, struct stat *status);
// Cuts an unfinished last line off an open log; answers the log's size afterwards.
// `after`, when given, receives the log's status as the call leaves it.
Result<std::uint64_t> cut_unfinished_line(int fd, struct stat *after = nullptr);
// Appends `line` (ended by "\n") whole or not at all; answers the size before it.
// `current`, when given, is the log's status now (nothing wrote to it since it was
// taken), and saves taking it again.
Result<std::uint64_t> append_whole_line(int fd, std::string_view line, const struct stat *current = nullptr);

// The complete lines at the end of a log, in file order: read backwards while `wanted`
// accepts them, stopping at the first line (from the end) it refuses. Blank lines are
// skipped; an unfinished last line is not a line. A missing log has none.
Result<std::vector<std::string>> trailing_lines(const std::filesystem::path &log,
                                                const std::function<bool(std::string_view)> &wanted);
// Calls `each` for every complete, non-blank line of a log, in order, as bytes; stops
// early when `each` answers false. A missing log has no lines.
Status for_each_log_line(const std::filesystem::path &log, const std::function<bool(std::string_view)> &each);

}  // namespace tessary::trace
