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
// A field whose name or value is this long or longer fails the head as too
// large (431), however small the rest: the bound of the 16-bit field store
// that once held requests' fields, kept so that what is refused stays as it
// was.
inline constexpr std::size_t maxRequestFieldBytes = 65534;
// The request body is handed to the decoder in slices of this size.
inline constexpr std::size_t bodySlice = 16 * 1024;
// Spare body slices each I/O thread keeps for the next body: a few cover
// the sessions of one thread that read a body at one time; more would keep
// memory for a burst that has passed.
inline constexpr std::size_t keptBodySlices = 8;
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
// copies, for as long as its fetch runs: this keeps it small beside the
// answer a fetch makes.
inline constexpr std::size_t maxUrlBytes = 64 * 1024;
// A fetch holds its URL in this many copies while it runs (the request's,
// the transfer's, libcurl's parsed parts and the URL and request line it
// forms from them; 5.3 measured, docs/memory.md). URLs longer than
// urlAllowance have them charged to the memory budget as loose bytes for
// the fetch's life, and without room the client hears 503: a thousand
// held fetches of 64 KiB URLs would otherwise hold 331 MiB that nothing
// sees. Shorter ones, nearly every real URL, never touch the budget.
inline constexpr std::size_t urlCopiesHeld = 6;
inline constexpr std::size_t urlAllowance = 4 * 1024;
// A connection's read buffer holds up to this much without asking the memory
// budget; beyond it (a head far larger than browsers send) it is charged
// while it is held, and without room the client hears 503.
inline constexpr std::size_t readBufferAllowance = 16 * 1024;
// While a request is handled, at most this much of what the client sends
// next (the rest of the body, a pipelined request) is read ahead, so that a
// client that leaves is seen; the rest waits in the socket.
inline constexpr std::size_t maxReadAheadBytes = 16 * 1024;
// A request's client is watched for leaving (the read ahead above) only once
// its handling has lasted this long: most are answered well within it, and
// the watch would cost each of them a read and its cancelling.
inline constexpr std::chrono::milliseconds departureWatchDelay{100};
// The first read of a request on an idle connection, and the buffer an idle
// connection keeps: enough for most whole requests, and small enough that
// 4,000 idle connections hold 16 MiB.
inline constexpr std::size_t firstReadBytes = 4096;
// A connection's read buffer holds a whole head and at most this much beyond
// it: one read's worth, for the start of the body or of a pipelined request.
inline constexpr std::size_t readBeyondHeadBytes = 64 * 1024;
// The most one write of an answer hands the socket at once, as asio's
// transfer_all does: the stall and pace checks run between such writes.
inline constexpr std::size_t answerWriteStep = 64 * 1024;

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
// An answer that holds a large charge (a relay or PNG beyond small work)
// and that the client takes at less than the floor over the window is cut,
// and its charge given back, once large work waits for memory. A 600 MiB
// relay at 51 KiB/s would otherwise hold its charge for 3.4 hours. 64 KiB/s
// is a slow mobile link's pace; a minute lets a stall of TCP pass.
inline constexpr std::uint64_t slowAnswerFloorBytesPerSecond = 64 * 1024;
inline constexpr std::chrono::milliseconds slowAnswerWindow = std::chrono::seconds(60);
// A connection that waits for its first or next request this long is closed
// (keepalive_timeout).
inline constexpr std::chrono::milliseconds idleTimeout = std::chrono::seconds(75);

// When descriptors run short, one round takes at most this many (fetches
// whose client left, idle connections, silent fetches), as nginx closes idle
// connections when it runs out of them: enough for a burst of new clients,
// few beside the thousands a flood holds.
inline constexpr std::size_t shedBatch = 32;
// What one client costs while its fetch runs: its own socket and its
// upstream's.
inline constexpr std::size_t descriptorsPerClient = 2;
// Descriptors kept free for the fetches of accepted clients: an accepted
// socket numbered this close to the descriptor limit starts the shedding, so
// that the fetch of the client just accepted still gets its upstream socket.
// Enough for the clients of one shed batch.
inline constexpr std::size_t descriptorReserve = descriptorsPerClient * shedBatch;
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
// With a descriptor limit so small that a quarter of it (this divisor) is
// less than descriptorReserve, the reserve is that quarter instead, lest idle
// clients be shed long before the table is full.
inline constexpr std::size_t smallLimitReserveDivisor = 4;
// After a failed accept that shedding could not help (no connection was
// idle, or the error is another), the listener pauses this long instead of
// spinning.
inline constexpr std::chrono::milliseconds acceptRetryDelay = std::chrono::milliseconds(50);

// --- Stopping ---------------------------------------------------------------

// How long a graceful stop waits for the last answer before it cuts the rest
// off. A request that started just before the stop and whose upstream never
// answers the connection attempt still gets its answer, since connecting gives
// up after 30 s; a slow upstream that does connect is cut off. It is also the
// grace period that service managers and orchestrators commonly allow.
inline constexpr std::chrono::milliseconds drainBound = std::chrono::seconds(30);
// Once the I/O threads have ended, the log's last lines (the stop line among
// them) get this long to reach standard error: a program may end at once
// after, and a stuck pipe must not hold it.
inline constexpr std::chrono::milliseconds stopLogFlushBound = std::chrono::seconds(1);

// --- Threads ----------------------------------------------------------------

// The conversion threads and the band workers run this much nicer than the
// I/O threads. A conversion takes seconds of CPU and nobody waits for one
// slice of it, while an I/O thread that waits for a core delays every
// connection it serves: at +10 a conversion thread weighs about a tenth of an
// I/O thread with the scheduler, so conversions take what the I/O threads
// leave and still all the CPUs when the I/O threads are idle.
inline constexpr int conversionNiceIncrement = 10;

// --- Settings from the environment ------------------------------------------

// LUMARO_THREADS may ask for at most this many threads of each kind. More
// threads than CPUs gain nothing; the bound keeps a typing error from
// starting a million threads and failing far from its cause.
inline constexpr unsigned maxThreads = 1024;
// LUMARO_UPSTREAM_IDLE_TIMEOUT may be at most a day: an upstream silent for
// longer is in practice no different from the bound being off (0), and the
// bound keeps the count far from overflowing a clock.
inline constexpr unsigned maxUpstreamIdleTimeoutSeconds = 24 * 60 * 60;

// --- The download ---------------------------------------------------------

// A connection attempt to an upstream or proxy that has not completed by then
// is given up.
inline constexpr std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
// Idle upstream connections kept for reuse, across all I/O threads together
// (at least one each): enough for the upstreams a busy service returns to,
// few beside the descriptors that clients need.
inline constexpr long maxIdleUpstreamConnections = 100;
// The default of LUMARO_UPSTREAM_IDLE_TIMEOUT (FetchSettings): an upstream
// that sends nothing for this long fails its fetch, and the final answer's
// head must be complete this long after the fetch started. nginx's
// proxy_read_timeout, which upstreams and the proxies in front of them are
// built to live with; without any bound, upstreams that stay silent or
// trickle a head hold the service's descriptors and memory for ever. A body
// that keeps moving has no limit.
inline constexpr std::chrono::milliseconds upstreamIdleTimeout = std::chrono::seconds(60);
// Each shard looks at its fetches' clocks this often, or at a quarter of the
// bound when that is shorter: a fetch ends within a second of its bound, and
// a shard with fetches in flight wakes once a second for it.
inline constexpr std::chrono::milliseconds upstreamCheckInterval = std::chrono::seconds(1);
inline constexpr int upstreamCheckDivisor = 4;
// The header lines of one hop's answer (interim answers included) and the
// trailers after its body may each cost this much; beyond it the fetch
// fails. nginx holds an upstream's head in 4 or 8 KiB (proxy_buffer_size),
// and real heads of many cookies stay below 16 KiB; libcurl keeps every line
// until the transfer ends, trailers included, so without a bound an
// endless stream of trailers grows without end.
inline constexpr std::size_t maxResponseHeadBytes = 64 * 1024;
inline constexpr std::size_t maxTrailerBytes = 64 * 1024;
// What libcurl keeps beside each header line it stores (its list node and
// record, and the allocator's header, about 70 bytes on 64-bit Linux), so
// that a head of many short lines is counted at what it makes libcurl hold.
inline constexpr std::size_t headerLineOverheadBytes = 64;
// What one receive call of a transfer may take. Each easy handle holds one
// such buffer, uncharged, from its first transfer until it is freed, a held
// fetch's and a spare handle's alike, and what a receive wrote into it stays
// resident: at 256 KiB, a fetch whose body had begun held 95 KiB more than
// now. At curl's default of 16 KiB a 1 MiB relay took 64 receive calls and
// ran 5 % slower; at 64 KiB, 16, and as fast as with 256 KiB (both in
// docs/memory.md).
inline constexpr long receiveBufferBytes = 64 * 1024;
// The plain client's receive buffers of that size that a shard keeps between
// hops, uncharged like libcurl's: enough for the few hops a shard has under
// way at once, so that a relay neither allocates nor frees one.
inline constexpr std::size_t spareReceiveBuffers = 4;
// The largest piece of a body that either client hands to DownloadBody at
// once: libcurl's own (CURL_MAX_WRITE_SIZE), so that the plain client's
// downloads take and wait for memory in the same steps as curl's.
inline constexpr std::size_t bodyPieceBytes = 16 * 1024;
// A gzip body is inflated this much at a time, on the stack, and appended
// to the body (whose every byte is charged before it is kept).
inline constexpr std::size_t gunzipSliceBytes = 64 * 1024;
// An idle upstream connection older than this is closed instead of reused,
// by either client: what libcurl's pool is set to keep (CURLOPT_MAXAGE_CONN).
inline constexpr std::chrono::seconds upstreamIdleConnectionLifetime{90};
// A connection given back to the plain client's pool is watched for its
// peer's close only once it has idled this long: under load it is taken
// again within microseconds, and a watch started at once would cost a
// receive that finds nothing on every request. A close in that time is
// found by the next request, which then tries once on a fresh connection.
inline constexpr std::chrono::milliseconds idleWatchDelay{200};
// Easy handles a shard keeps configured for reuse; beyond this many idle
// ones a finished handle is freed: set-up is not free, but each holds a
// receive buffer.
inline constexpr std::size_t maxSpareCurlHandles = 32;
// The plain-http client looks host names up itself (libcurl resolves its
// own). Each lookup runs on a thread of its own, as libcurl's threaded
// resolver does, so that a slow name server holds up only the fetches of
// its names; beyond this many at once on one shard the rest wait their turn,
// so that a flood of URLs naming distinct hosts costs this many threads per
// I/O thread, not one per fetch.
inline constexpr std::size_t maxHostLookupsInFlight = 16;
// A name's addresses are kept this long, libcurl's default
// (CURLOPT_DNS_CACHE_TIMEOUT): a relay after relay from one host looks it up
// once a minute, and a moved host is reached again within a minute.
inline constexpr std::chrono::milliseconds resolvedHostLifetime = std::chrono::seconds(60);
// Names kept per shard: far more hosts than one shard fetches from at once,
// at a few hundred bytes each.
inline constexpr std::size_t maxResolvedHosts = 256;
// Upstreams per shard whose answers Beast refused and that libcurl carries
// from then on; beyond it the list starts again, and an upstream forgotten
// costs one answer read twice.
inline constexpr std::size_t maxCurlOnlyUpstreams = 256;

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
// (receiveBufferBytes) and the head it keeps (at most maxResponseHeadBytes
// and maxTrailerBytes), the URLs of fetches in flight up to urlAllowance.
//
// Inside a cgroup with a memory limit, a reserve is kept beside the budget
// for what is never charged, and the budget is this share of the rest. The
// reserve is a base for the process itself and a part for each connection
// that the descriptor limit lets in. The quarter left over is for the
// allocator: pages that charged work freed stay in glibc's arenas until
// they are reused or trimmed, so resident memory runs above what is charged
// (figures and the runs that chose these in docs/memory.md).
inline constexpr std::uint64_t cgroupBudgetNumerator = 3;
inline constexpr std::uint64_t cgroupBudgetDenominator = 4;
// The process before any request: 14 MiB resident when idle (libraries,
// thread stacks as far as touched, the decoders' tables), with room for the
// small allocations of work in flight.
inline constexpr std::uint64_t reserveBaseBytes = std::uint64_t{32} << 20;
// What one client connection holds uncharged at most: its read buffer and
// body allowance above, the session and its socket's user-space state.
// Measured: 3,900 connections, each with 16 KB of an unfinished body, held
// 229 MiB (59 KiB each); with a bare head, 26 KiB each.
inline constexpr std::uint64_t unchargedPerConnectionBytes = 64 * 1024;
// The budget is never below this share of the limit (a quarter), however
// many descriptors the reserve counts: with a limit of a million, the
// reserve would leave nothing, and then no picture at all could be served.
inline constexpr std::uint64_t minimumBudgetDivisor = 4;
// In a container too small for as many connections as the descriptor limit
// allows, the soft limit is lowered to what the reserve can carry beside
// that quarter (2,560 descriptors in 256 MiB), so that a flood of
// connections meets the shedding of idle ones instead of the kernel's
// out-of-memory killer; but never below this, enough for a few hundred
// clients and their fetches.
inline constexpr std::uint64_t minimumDescriptors = 256;
// Without one, the budget is this share of physical memory: the machine is
// shared with the kernel's caches and every other program on it, and the
// kernel's out-of-memory killer picks the largest process.
inline constexpr std::uint64_t physicalBudgetDivisor = 3;
// When neither size can be read: what a small server has to spare. The
// largest picture the formats allow (16383 x 16383 lossy with alpha, 4,743
// MiB by the conversion's estimate) could never fit and is refused; a
// 16383 x 16383 lossless one (3,076 MiB) fits and waits its turn.
inline constexpr std::uint64_t fallbackBudgetBytes = std::uint64_t{4} << 30;
// A holder of at most this much is small work: a relay of up to 2 MiB, a
// conversion of up to about 500 x 500 pixels. Small work never waits behind
// large work.
inline constexpr std::uint64_t smallWorkBytes = std::uint64_t{2} << 20;
// This part of the budget (an eighth) is kept for small work; large work never
// holds it, so a small request finds room while large ones fill the rest. 165
// MiB of the 1,320 MiB budget of a 2 GiB container at 4,096 descriptors:
// about eighty small requests at their largest, thousands as they usually
// are.
inline constexpr std::uint64_t smallShareDivisor = 8;
// Large work that fits now may pass large work that waits for room, as a
// 4 MiB relay passes a 400 MiB one; a request that has been passed this
// many times is passed no more, and the room that comes back is its. It
// waits then at most as long as the large work already running, so none
// starves, while in between it costs the work that passes it nothing.
inline constexpr std::uint32_t maxPassesOfWaitingWork = 32;
// Request bodies that are still being read may hold at most this share of the
// budget (a quarter) between them; a body beyond it is answered 503. Their
// clients set their pace, so slow bodies must never leave downloads and
// conversions without room.
inline constexpr std::uint64_t bodyShareDivisor = 4;
// Small leases (a relay's body) are charged from credit that each thread
// takes from the budget this much at a time and gives back the same way, so
// that a relay of up to this much takes no lock: one refill serves a hundred
// 10 KiB relays, and a 1 MiB relay still fits one block.
inline constexpr std::uint64_t creditBlockBytes = std::uint64_t{1} << 20;
// Threads keep their credit in this many slots (threads beyond them share
// one): more than the I/O and conversion threads of a large machine, and a
// slot is one cache line, 4 KiB for them all.
inline constexpr std::size_t creditSlots = 64;
// A slot parks at most this many blocks before it gives the rest back, and
// the block is cut so that every slot at its fullest holds no more than the
// small share together: credit parked on threads never takes more room than
// small work may hold (in a 64 MiB budget the block is 64 KiB).
inline constexpr std::uint64_t creditParkedBlocks = 2;
// Gunzip output is charged before it is made, this much at a time, so a body
// is never charged more than this beyond the bytes it holds, and a bomb
// stops within this of the budget's capacity.
inline constexpr std::size_t inflateStepBytes = 256 * 1024;
// How often each client shard looks for fetches whose client has left and
// whose descriptors are wanted back. curl calls nothing of ours while a
// transfer idles, so the shard looks itself; a second is soon next to the
// seconds that descriptors stay short.
inline constexpr std::chrono::milliseconds abandonCheckInterval = std::chrono::seconds(1);
// glibc's mmap threshold is at most a thirty-second of the budget (and its
// trim threshold twice that), never below 1 MiB: a 256 MiB container (64
// MiB of budget at 4,096 descriptors) kept 200 MiB of freed bodies in its
// arenas at the 32 MiB and 64 MiB that suit large ones, and the next relays
// beside them were OOM-killed.
inline constexpr std::uint64_t allocatorThresholdBudgetDivisor = 32;
inline constexpr std::uint64_t minimumMmapThresholdBytes = std::uint64_t{1} << 20;
// Large conversions trim glibc's arenas afterwards, or the resident size
// creeps up from batch to batch (figures in docs/memory.md).
inline constexpr std::uint64_t trimAfterPeakBytes = std::uint64_t{64} << 20;

// Log lines waiting for the writer thread, over all I/O threads' queues. A
// line is some 300 bytes, so they hold a few MiB; beyond it lines are
// dropped and counted rather than make a request wait for standard error.
inline constexpr std::size_t logQueueLines = 8192;
// The least one I/O thread's queue holds, however many threads share the
// above: 20 ms of lines at 50,000 answers a second on that thread.
inline constexpr std::size_t logLaneMinimumLines = 1024;
// How long a log line may wait in the queue before it is written: lines
// are written in batches, so a busy service pays one write for many lines,
// and a person watching the journal sees each within a blink.
inline constexpr std::chrono::milliseconds logFlushInterval = std::chrono::milliseconds(20);
// The upstream host a log line names is cut here: a host name is at most
// 253 bytes, and a URL of 64 KiB must not make every line of it as long.
inline constexpr std::size_t maxLoggedHostBytes = 260;
// How often each I/O thread publishes its connections' counts for /metrics:
// the registry is its thread's alone, and a scrape every few seconds needs
// nothing fresher.
inline constexpr std::chrono::milliseconds connectionGaugeInterval = std::chrono::seconds(1);
// An admin connection that has not sent its whole request, or not taken its
// answer, within this is closed: a scrape is one small request.
inline constexpr std::chrono::milliseconds adminRequestTimeout = std::chrono::seconds(10);

}  // namespace lumaro::limits
