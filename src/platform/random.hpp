#pragma once
// The system random source (getrandom). Fails only when the kernel cannot deliver.
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace tessary::platform {

Result<std::string> random_bytes(std::size_t count);

}  // namespace tessary::platform
