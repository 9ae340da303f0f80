#pragma once
// The client stream relay for Chat Completions and Gemini clients: the Responses event
// stream the gateway produced for their converted request, re-written event by event
// as Chat Completions chunks (ended by "data: [DONE]") or Gemini streaming chunks. At
// the end it checks what was shown against the final answer and sends what is missing.
#include <string>

#include "net/async_streams.hpp"

namespace tessary::dialects {

// `client_label` "gemini" selects the Gemini form, any other label the Chat form. An
// error piece of the Responses body, or more than 32 MiB waiting to be cut into
// blocks, ends the stream with an error piece (the client's response is cut); every
// other failure (a failed or error event, a stream that ends early or whose final
// answer contradicts what was shown) is a last data frame in the client's own error
// form: Chat {"error": {"code", "message", "type"}}, Gemini {"error": {"code": number,
// "message", "status"}}.
net::BodyStreamPtr relay_client_stream(std::string client_label, net::BodyStreamPtr responses_body);

}  // namespace tessary::dialects
