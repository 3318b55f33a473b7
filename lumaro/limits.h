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
