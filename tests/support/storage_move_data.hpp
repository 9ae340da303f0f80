#pragma once
// The data directory the copy and move tests start from: tests/data/storage_move with
// its trace index pointing at the trace root it lands in, a content store that spans
// several 64 KiB chunks and an older log beside the current one.
#include <filesystem>
#include <vector>

namespace tessary::testing {

void fill_storage_move_data(const std::filesystem::path &data_root);
// The regular files below each of `roots`, in directory order.
std::vector<std::filesystem::path> regular_files_under(const std::vector<std::filesystem::path> &roots);

}  // namespace tessary::testing
