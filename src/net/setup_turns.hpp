#pragma once
// Turns for costly work on an I/O thread. A thread that serves many connections runs
// their ready handlers one after another, in the order they became ready. When a burst
// of new requests each sets up costly work at once (an upstream transfer, a trace
// capture), every cheap step that became ready behind them (reading a request head,
// answering a refusal, taking the next connection) waits for all of that work, and the
// thread's next step for each of its connections comes later with every request in the
// burst.
//
// Work that waits for a turn here runs at most `per_pass` pieces per pass over the
// thread's ready handlers: the others wait, in the order they came, for the next passes,
// and whatever else became ready runs in between. A pass ends when a marker posted at
// its first turn comes up, so the cost a cheap step waits for stays bounded by the turns
// of one pass, however large the burst. With nothing waiting, a turn is taken at once.
//
// The waiting work is kept by the io_context it runs on, and ends with it (a waiting
// coroutine is destroyed with its context, as any pending handler is).
#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace tessary::net {

// Waits, on the calling coroutine's io_context, for a turn at costly work (`per_pass`
// at least 1).
boost::asio::awaitable<void> take_setup_turn(std::size_t per_pass);

}  // namespace tessary::net
