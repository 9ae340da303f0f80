/*
 * Rereads the session logs under the trace root every 50 ms until enough finished records are
 * there or the time is up.
 */
#include "trace_files.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/json_text.hpp"
#include "trace/files/trace_content.hpp"

namespace tessary::testing {

namespace fs = std::filesystem;

std::vector<nlohmann::json> finished_trace_records(const fs::path &trace_root, std::size_t count) {
  std::vector<nlohmann::json> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each pass reads the logs from the start, so earlier finds must go or they would count twice.
    out.clear();
    std::error_code ec;
    // With the error code, a root that does not exist yet gives an empty pass instead of an
    // exception.
    for (const auto &entry : fs::recursive_directory_iterator(trace_root, ec)) {
      if (entry.path().extension() != ".jsonl") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (auto parsed = base::try_parse_json(line))
          if (auto hydrated = trace::hydrate_trace_record(entry.path(), *parsed); hydrated.ok())
            if (hydrated->contains("completedAt")) out.push_back(*hydrated);
    }
    if (out.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After a timeout this holds the last pass, which may be short of count.
  return out;
}

}  // namespace tessary::testing
