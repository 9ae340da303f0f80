#pragma once
// A new session's content store made in memory and written whole.
//
// The bytes are those the creation script (trace_content.cpp) leaves, made once per
// process on a database in memory, with the first record's blocks stored in them and
// the header marked for write-ahead logging (bytes 18 and 19, the file format versions,
// are 2 in that mode). Writing such an image is one write of a few kilobytes: no
// rollback journal, no log and no sync of its own. The trace writer's group sync makes
// the file durable before any record that refers to it is reported written; a file a
// kill left empty is completed by the next writer connection, like one whose creation
// script was cut short.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "trace/files/trace_content.hpp"

namespace tessary::trace {

// The script a new store's database is made with, executed exactly as written.
const char *content_store_creation_script();

struct ContentStoreImage {
  std::string bytes;
  // The blocks' hashes, each once, in the order stored.
  std::vector<std::string> inserted;
};

// A new store holding `blocks` (none: the empty store). With `stored`, the blocks are
// added there as the store keeps them.
Result<ContentStoreImage> new_content_store_image(const std::vector<ContentBlock> &blocks,
                                                  std::vector<StoredContentBlock> *stored = nullptr);
// Creates the store file at `path` with `image` (mode 600, exclusively, never through a
// symbolic link). False, writing nothing, when a file is already there.
Result<bool> write_new_content_store(const std::filesystem::path &path, std::string_view image);

}  // namespace tessary::trace
