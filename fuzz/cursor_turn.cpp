// The Cursor agent stream: a response body of any bytes, cut into Connect frames and
// read as server messages, gives an answer, a refusal, or a request for more bytes;
// every client message the turn sends is a well-formed protobuf message.
#include "dialects/cursor_turn.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "dialects/cursor_connect.hpp"
#include "dialects/cursor_protobuf.hpp"
#include "fuzz_support.hpp"

using namespace tessary;
using Step = dialects::CursorTurn::Step;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size the body arrives in.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view body = fuzzing::as_text(data + 1, size - 1);

  static const std::vector<nlohmann::json> tools = {
      {{"type", "function"}, {"function", {{"name", "read"}, {"parameters", {{"type", "object"}}}}}}};
  dialects::CursorBlobStore blobs;
  dialects::store_blob(blobs, "stored");
  dialects::CursorTurn turn(tools, blobs, [](std::string message) -> Status {
    if (!dialects::parse_fields(message).ok()) std::abort();
    return ok_status();
  });

  Result<Step> step = Step::more;
  for (std::size_t at = 0; at < body.size() && step.ok() && *step == Step::more; at += piece) {
    step = turn.on_body(body.substr(at, piece));
  }
  if (step.ok() && *step == Step::more) step = turn.on_body_end();
  if (step.ok() && *step == Step::finished) {
    auto answer = turn.answer("fuzz-model");
    if (answer.ok()) (void)answer->dump();
  }
  return 0;
}
