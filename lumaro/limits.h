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
// The longest URL that is fetched; a longer one fails as a URL that cannot be
// fetched. Servers answer 414 far below it (nginx and Apache past 8 KiB), and
// the longest URLs that public APIs take are 16 KiB. The URL is held, in a few
// copies, for as long as its fetch runs, and that is not charged to the
// memory budget: this keeps it small beside the answer a fetch makes.
inline constexpr std::size_t maxUrlBytes = 64 * 1024;
// A connection's read buffer holds up to this much without asking the memory
// budget; beyond it (a head far larger than browsers send) it is charged
// while it is held, and without room the client hears 503.
inline constexpr std::size_t readBufferAllowance = 16 * 1024;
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
// An answer that the client takes nothing of for this long ends its
// connection, and gives back what the answer holds; the clock starts again
// with every write that moves bytes (send_timeout).
inline constexpr std::chrono::milliseconds sendStallTimeout = std::chrono::seconds(60);
// A connection that waits for its first or next request this long is closed
// (keepalive_timeout).
inline constexpr std::chrono::milliseconds idleTimeout = std::chrono::seconds(75);

// When descriptors run short, one round takes at most this many (fetches
// whose client left, idle connections, silent fetches), as nginx closes idle
// connections when it runs out of them: enough for a burst of new clients,
// few beside the thousands a flood holds.
inline constexpr std::size_t shedBatch = 32;
// Descriptors kept free for the fetches of accepted clients: an accepted
// socket numbered this close to the descriptor limit starts the shedding, so
// that the fetch of the client just accepted still gets its upstream socket.
// Two per connection of one shed batch.
inline constexpr std::size_t descriptorReserve = 2 * shedBatch;
// The shedding never takes a connection idle, or a fetch whose upstream has
// been silent, for this long or less: a client between two requests, one
// just accepted, or an upstream still thinking over its answer holds nothing
// for nothing. Long beside a relay's round trip, short beside the seconds a
// flood holds its fetches.
inline constexpr std::chrono::milliseconds shedSpareAge = std::chrono::seconds(1);
// Rounds of shedding begin at least this far apart. A flood that reconnects
// as fast as it is cut would otherwise keep the service cutting it and
// accepting it again in a loop, at the cost of the clients it serves; a new
// client waits this long at most for a round to make its room.
inline constexpr std::chrono::milliseconds shedRoundInterval = std::chrono::milliseconds(100);

// --- The download ---------------------------------------------------------

// A connection attempt to an upstream or proxy that has not completed by then
// is given up.
inline constexpr std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);

// --- The hops of a download -----------------------------------------------

// The tenth redirect answer in one chain fails the fetch, so nine redirects
// are followed: room for any real chain of moves, and an end to loops.
inline constexpr int maxRedirectAnswers = 10;

// --- Memory ---------------------------------------------------------------

// Everything large that a request holds is charged to one budget as it grows:
// the request body beyond its allowance, the download, its gunzipped form,
// the conversion's peak, a relayed body or a PNG until it has been written.
// What is not charged must fit beside it: the allocator's slack and the pages
// its arenas keep, thread stacks, libcurl's receive buffer of each transfer
// (256 KiB), the URLs of fetches in flight.
//
// Inside a cgroup with a memory limit, the budget is this share of it. What
// is not charged has no bound of its own, the slack after a large conversion
// above all, and the kernel ends the whole process when the cgroup runs out;
// half keeps a wide margin for it: 1 GiB of budget and 1 GiB beside it in a
// 2 GiB container.
inline constexpr std::uint64_t cgroupBudgetNumerator = 1;
inline constexpr std::uint64_t cgroupBudgetDenominator = 2;
// Without one, the budget is this share of physical memory: the machine is
// shared with the kernel's caches and every other program on it, and the
// kernel's out-of-memory killer picks the largest process.
inline constexpr std::uint64_t physicalBudgetDivisor = 3;
// When neither size can be read: what a small server has to spare. The
// largest picture the formats allow (16383 x 16383 lossy with alpha, about
// 5 GB by the conversion's estimate) is charged the budget's capacity and
// runs once nothing else large does.
inline constexpr std::uint64_t fallbackBudgetBytes = std::uint64_t{4} << 30;
// A holder of at most this much is small work: a relay of up to 2 MiB, a
// conversion of up to about 500 x 500 pixels. Small work never waits behind
// large work.
inline constexpr std::uint64_t smallWorkBytes = std::uint64_t{2} << 20;
// This part of the budget (an eighth) is kept for small work; large work never
// holds it, so a small request finds room while large ones fill the rest. 192
// MiB in a 2 GiB container: about a hundred small requests at their largest,
// thousands as they usually are.
inline constexpr std::uint64_t smallShareDivisor = 8;
// Request bodies that are still being read may hold at most this share of the
// budget (a quarter) between them; a body beyond it is answered 503. Their
// clients set their pace, so slow bodies must never leave downloads and
// conversions without room.
inline constexpr std::uint64_t bodyShareDivisor = 4;
// Gunzip output is charged before it is made, this much at a time, so a body
// is never charged more than this beyond the bytes it holds, and a bomb
// stops within this of the budget's capacity.
inline constexpr std::size_t inflateStepBytes = 256 * 1024;
// How often each client shard looks for fetches whose client has left and
// whose descriptors are wanted back. curl calls nothing of ours while a
// transfer idles, so the shard looks itself; a second is soon next to the
// seconds that descriptors stay short.
inline constexpr std::chrono::milliseconds abandonCheckInterval = std::chrono::seconds(1);
// Large conversions trim glibc's arenas afterwards, or the resident size
// creeps up from batch to batch (figures in docs/memory.md).
inline constexpr std::uint64_t trimAfterPeakBytes = std::uint64_t{64} << 20;

}  // namespace lumaro::limits
