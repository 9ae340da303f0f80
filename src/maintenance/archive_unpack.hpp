#pragma once
// Unpacks a release archive (a zstd-compressed tar of one version folder) into a new
// folder without letting any entry reach outside it.
//
// Accepted entries: regular files, directories, and symbolic links whose target is
// relative and stays inside the folder; names in ustar, pax ("path", "linkpath",
// "size") or GNU long-name form, a leading "./" ignored. Refused with
// "更新包含有指向应用目录之外的条目，未安装": absolute names, any ".." component, links
// that lead out, hard links, devices, FIFOs and anything else. Every file is created
// exclusively beneath the folder with no link followed on the way (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so an earlier link entry cannot redirect a
// later write. Modes keep only the owner/group/other read and execute bits plus owner
// write. A broken stream or header: "更新包格式无效，未安装"; more than 4 GiB unpacked:
// "更新包解压后过大，未安装".
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"

namespace tessary::maintenance {

inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

// `destination` must not exist; it is created with mode 0755. On failure what was
// unpacked stays for the caller to remove.
Status unpack_release_archive(const std::filesystem::path &archive, const std::filesystem::path &destination);

}  // namespace tessary::maintenance
