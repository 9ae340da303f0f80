#pragma once
// Helpers the client tests of this folder share: a coroutine runner, scripted answers
// and an echoing fake service.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fake_http_server.hpp"

namespace tessary::net::exchange_helpers {

// Runs one coroutine to its end on a fresh single-threaded io_context; rethrows what it
// threw.
template <class Make>
void run_coroutine(Make make) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

inline tessary::testing::ScriptedResponse answer(int status, std::vector<std::string> chunks, bool chunked = false) {
  tessary::testing::ScriptedResponse r;
  r.status = status;
  r.chunks = std::move(chunks);
  r.chunked = chunked;
  return r;
}

// Answers 200 and sends every piece of the request body back as "echo:<piece>".
inline tessary::testing::FakeHttpServer::Handler echo_handler() {
  return [](tessary::testing::FakeStream &s) {
    s.respond(200, {});
    while (auto piece = s.read_body()) s.write("echo:" + *piece);
    s.finish();
  };
}

}  // namespace tessary::net::exchange_helpers
