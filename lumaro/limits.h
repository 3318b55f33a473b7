// Every bound that the service puts on a request, in one place, each with the
// reason for its value: the answer to "what bounds a request?".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lumaro::limits {

// --- The client's request -------------------------------------------------

// Request headers may be this large; browsers and proxies stay far below.
inline constexpr std::size_t maxHeaderBytes = 1 << 20;
// The request body is handed to the decoder in slices of this size.
inline constexpr std::size_t bodySlice = 16 * 1024;
// Unread request body that is read and dropped after the answer so the
// connection can carry the next request; beyond it the connection is closed.
inline constexpr std::size_t maxDrainBytes = 256 * 1024;
// After a closing answer, data the client still sends is read and dropped for
// this long so that the answer is not destroyed by a reset.
inline constexpr auto lingerTime = std::chrono::seconds(1);
// Nesting allowed inside skipped members of the request body. Deep enough for
// any real document; the parser keeps its nesting state on the heap, so this
// bounds memory, not the stack.
inline constexpr std::size_t maxJsonNesting = 10000;

// --- The client's connection: body, deadlines, descriptors ----------------

// The first JSON value of a body must end within this many body bytes, or the
// request is answered 413 and its connection closed. The body carries one
// URL; a mebibyte holds any URL that browsers or libcurl work with, and it
// bounds what one request can make the service hold before its fetch.
inline constexpr std::size_t maxBodyBytes = std::size_t{1} << 20;
// Body bytes a request holds without asking the memory budget. Servers and
// proxies refuse URLs beyond about 8 KiB (nginx's and Apache's request-line
// limits), so real bodies stay below this and never touch the budget's lock,
// while 4096 connections hold at most 64 MiB of body uncharged.
inline constexpr std::size_t bodyAllowance = 16 * 1024;
// While a request is handled, at most this much of what the client sends
// next (the rest of the body, a pipelined request) is read ahead, so that a
// client that leaves is seen at once; the rest waits in the socket.
inline constexpr std::size_t maxReadAheadBytes = 16 * 1024;

// The client deadlines are nginx's defaults, which clients and the proxies in
// front of servers are built to live with: long enough for a slow link,
// short enough that a connection that does nothing gives its descriptor back.
// A request head must be complete this long after its first byte
// (client_header_timeout).
inline constexpr std::chrono::milliseconds headTimeout = std::chrono::seconds(60);
// A body that delivers nothing for this long ends its connection; the clock
// starts again with every read that brings bytes (client_body_timeout).
inline constexpr std::chrono::milliseconds bodyStallTimeout = std::chrono::seconds(60);
// A connection that waits for its first or next request this long is closed
// (keepalive_timeout).
inline constexpr std::chrono::milliseconds idleTimeout = std::chrono::seconds(75);

// When descriptors run short, this many of the longest-idle connections are
// closed at once, as nginx does when it runs out of connections: enough for a
// burst of new clients, few beside the thousands a flood holds.
inline constexpr std::size_t shedBatch = 32;
// Descriptors kept free for the fetches of accepted clients: an accepted
// socket numbered this close to the descriptor limit starts the shedding, so
// that the fetch of the client just accepted still gets its upstream socket.
// Two per connection of one shed batch.
inline constexpr std::size_t descriptorReserve = 2 * shedBatch;

// --- The download ---------------------------------------------------------

// A connection attempt to an upstream or proxy that has not completed by then
// is given up.
inline constexpr std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);

// --- The hops of a download -----------------------------------------------

// The tenth redirect answer in one chain fails the fetch, so nine redirects
// are followed: room for any real chain of moves, and an end to loops.
inline constexpr int maxRedirectAnswers = 10;

// --- Memory ---------------------------------------------------------------

// Conversions may hold this share of the machine's memory at once. The rest
// is for downloads and answers in flight, the allocator's slack and the
// other programs on the machine; a third keeps the service's peak well
// clear of the kernel's out-of-memory killer.
inline constexpr std::uint64_t budgetShareDivisor = 3;
// Large conversions trim glibc's arenas afterwards, or the resident size
// creeps up from batch to batch (figures in docs/memory.md).
inline constexpr std::uint64_t trimAfterPeakBytes = std::uint64_t{64} << 20;

}  // namespace lumaro::limits
