#pragma once
// Small pieces for the handlers of fake model services (FakeHttpServer): the request
// body read whole, and a JSON answer or an event stream sent in one go.
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace tessary::testing {

// Reads the request body to its end.
std::string read_whole_body(FakeStream &stream);
// 200 with `body` as compact JSON.
void answer_json(FakeStream &stream, const nlohmann::json &body);
// 200 with the event-stream text `events`.
void answer_events(FakeStream &stream, const std::string &events);
// "event: <type>\ndata: <payload with its "type" set>\n\n".
std::string named_event(const std::string &type, nlohmann::json payload);

}  // namespace tessary::testing
