#pragma once
// Where installed versions of the application live (defined with the other locations in
// paths.cpp): <user data dir>/tessary-install, holding versions/<version>/ (bin, data,
// licences) and the link `current` to the one in use, which the launcher there (started
// by ~/.local/bin/tessary and the desktop entry) runs.
#include <filesystem>

namespace tessary::platform {

std::filesystem::path install_root_dir();

}  // namespace tessary::platform
