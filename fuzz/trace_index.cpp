// The trace index loader and everything that reads session logs through it: an
// index.json and a session log of any bytes load (or load blocked), refresh their
// usage, pass the repair inspection and take one more record, or fail with a message.
//
// Input: index.json, "\n--\n", the log `session-fuzz.jsonl`. "@ROOT@" in either stands
// for the trace root, so the index can name the log.
#include "trace/index/trace_index.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "json_mutator.hpp"
#include "trace/index/trace_index_repair.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_writer.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

namespace {

std::string with_root(std::string_view text, const std::string &root) {
  std::string out(text);
  for (std::size_t at = out.find("@ROOT@"); at != std::string::npos; at = out.find("@ROOT@", at + root.size())) {
    out.replace(at, 6, root);
  }
  return out;
}

nlohmann::json small_record() {
  return {{"id", "trace-fuzz"},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"durationMs", 10},
          {"source", "codex"},
          {"protocol", "openai-responses"},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-test"},
            {"body", {{"model", "gpt-test"}, {"input", "hello"}}}}},
          {"response", {{"statusCode", 200}, {"body", {{"status", "completed"}}}}},
          {"usage", {{"totalTokens", 3}, {"inputTotalTokens", 2}, {"outputTokens", 1}}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto parts = fuzzing::split_parts(fuzzing::as_text(data, size), "\n--\n", 2);
  const auto &home = fuzzing::scratch().fresh();
  const auto root = home / "traces";
  fuzzing::write_file(root / "index.json", with_root(parts[0], root.string()));
  if (parts.size() > 1) fuzzing::write_file(root / "session-fuzz.jsonl", with_root(parts[1], root.string()));

  (void)trace::inspect_index_repair(root);
  auto loaded = trace::load_trace_index(root, 1ull << 30, true, home);
  if (!loaded.ok()) return 0;
  trace::TraceStore &trace = (*loaded)->store;
  {
    std::lock_guard lock((*loaded)->mutex);
    trace.deferred_refresh = false;
    trace::rebuild_usage_cache(trace);
    (void)trace::find_session_log(trace, "session-fuzz");
    if (trace.index["sessions"].is_array()) {
      for (const auto &summary : trace.index["sessions"]) {
        (void)trace::recompute_session_usage(root / "session-fuzz.jsonl", summary, trace.prices->rules());
        (void)trace::reclassify_session(root / "session-fuzz.jsonl", summary);
      }
    }
    (void)trace::write_record_with_lease(trace, small_record(), "conversation-fuzz");
  }
  (void)trace::inspect_index_repair(root);
  return 0;
}
