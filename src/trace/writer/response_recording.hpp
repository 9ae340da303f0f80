#pragma once
// The body wrapper every model answer passes through on its way to the client. Each
// piece is handed on unchanged; as a side effect the request's response capture keeps
// the first 32 MiB the client received, whether the body ended, and whether the answer
// is complete at the protocol level, and the request's tool-wait tracker is fed the
// answer of a 2xx response.
#include <cstdint>
#include <memory>
#include <optional>

#include "net/async_streams.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace tessary::trace {

// Yields every piece and the final error of `inner` unchanged and in order. The
// capture handle is released (drop_response_capture) exactly once: at the end of the
// body (body_ended set), after an error, or when the wrapper is dropped first. Released
// at the end, it journals the request's exchanges before the body's last piece (or its
// end) is passed on, and that piece then waits, without holding the thread, while the
// trace writers they went to hold more than their queue's bound.
net::BodyStreamPtr record_response_stream(net::BodyStreamPtr inner, std::optional<std::uint64_t> content_length,
                                          std::shared_ptr<ResponseCapture> capture);

}  // namespace tessary::trace
