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

// --- The download ---------------------------------------------------------

// A connection attempt to an upstream or proxy that has not completed by then
// is given up.
inline constexpr std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);

// --- Memory ---------------------------------------------------------------

// Everything large that a request holds is charged to one budget as it grows:
// the request body beyond its allowance, the download, its gunzipped form,
// the conversion's peak. What is not charged must fit beside it: an answer
// being written (its charge ends when it is handed to the connection), the
// allocator's slack and the pages its arenas keep, thread stacks, libcurl's
// receive buffer of each transfer (256 KiB), the buffers and heads of client
// connections.
//
// Inside a cgroup with a memory limit, the budget is this share of it. The
// largest thing not charged is an answer being written, which may be as
// large as one download (up to 7/8 of the budget); half leaves room for one
// such answer beside a full budget, and for the rest: 1 GiB of budget and
// 1 GiB beside it in a 2 GiB container.
inline constexpr std::uint64_t cgroupBudgetNumerator = 1;
inline constexpr std::uint64_t cgroupBudgetDenominator = 2;
// Without one, the budget is this share of physical memory: the machine is
// shared with the kernel's caches and every other program on it, and the
// kernel's out-of-memory killer picks the largest process.
inline constexpr std::uint64_t physicalBudgetDivisor = 3;
// When neither size can be read: room for the largest picture the formats
// allow (16383 x 16383 lossy with alpha, about 2.8 GB at its peak).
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
