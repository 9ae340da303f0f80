// The Cursor agent stream as the bridge reads it: any response bytes, cut into
// chunks of sizes the input chooses, give a finished turn, more to read, or a
// failure; never a crash. The answer is built whenever the turn finished.
#include <nlohmann/json.hpp>

#include <vector>

#include "dialects/cursor_turn.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes = fuzzing::as_text(data, size);
  if (bytes.empty()) return 0;
  // The first byte picks the chunk size, so frames also arrive cut into pieces.
  const std::size_t chunk = 1 + static_cast<unsigned char>(bytes.front()) % 64;
  bytes.remove_prefix(1);

  const std::vector<nlohmann::json> tools = {
      {{"type", "function"}, {"function", {{"name", "read_file"}, {"parameters", {{"type", "object"}}}}}}};
  dialects::CursorBlobStore blobs;
  dialects::store_blob(blobs, "known blob");
  std::size_t replies = 0;
  dialects::CursorTurn turn(tools, blobs, [&replies](std::string) -> Status {
    ++replies;
    return ok_status();
  });

  bool finished = false;
  while (!bytes.empty()) {
    auto step = turn.on_body(bytes.substr(0, chunk));
    bytes.remove_prefix(std::min(chunk, bytes.size()));
    if (!step.ok()) return 0;
    if (*step == dialects::CursorTurn::Step::finished) {
      finished = true;
      break;
    }
  }
  if (!finished) {
    auto end = turn.on_body_end();
    if (!end.ok()) return 0;
  }
  (void)turn.answer("model");
  return 0;
}
