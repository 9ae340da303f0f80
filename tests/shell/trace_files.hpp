#pragma once
// The trace records a runner wrote, read back from its session logs the way the
// dashboard reads them (moved bodies put back from the content store).
#include <cstddef>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::testing {

// Every finished record (one with "completedAt") under `trace_root`; waits at most 20 s
// for `count` of them, since a record is written after its answer has gone out.
std::vector<nlohmann::json> finished_trace_records(const std::filesystem::path &trace_root, std::size_t count);

}  // namespace tessary::testing
