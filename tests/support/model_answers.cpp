/*
 * Reads request bodies and writes complete answers on a FakeStream, each answer in the order
 * respond, write, finish.
 */
#include "support/model_answers.hpp"

#include "base/json_text.hpp"

namespace tessary::testing {

std::string read_whole_body(FakeStream &stream) {
  std::string body;
  while (auto piece = stream.read_body()) body += *piece;
  return body;
}

void answer_json(FakeStream &stream, const nlohmann::json &body) {
  const std::string text = base::wire_json(body);
  stream.respond(200, {{"content-type", "application/json"}, {"content-length", std::to_string(text.size())}});
  stream.write(text);
  stream.finish();
}

void answer_events(FakeStream &stream, const std::string &events) {
  // No content-length is given, unlike the JSON answer; finish marks where the events end.
  stream.respond(200, {{"content-type", "text/event-stream"}});
  stream.write(events);
  stream.finish();
}

// The payload is taken by value because its "type" is set here, replacing one already there.
std::string named_event(const std::string &type, nlohmann::json payload) {
  payload["type"] = type;
  return "event: " + type + "\ndata: " + base::wire_json(payload) + "\n\n";
}

}  // namespace tessary::testing
