// Where the final block of a raw deflate stream lies, found by walking its codes without inflating.
#pragma once

#include <cstdint>
#include <string_view>

#include "lumaro/result.h"

namespace lumaro {

struct FinalBlock {
  uint64_t StartBit = 0;  // bit offset of the final block's header (its BFINAL bit)
  uint64_t EndBit = 0;    // bit offset just past the final block's end-of-block code
};

// Walks the blocks of a raw deflate stream (bits taken least significant
// first, as deflate packs them) by decoding only their Huffman codes, with
// no output and no window. Fails on a reserved block type, a stored block
// whose length check does not match, a code that is over-subscribed or not
// in its table, or a stream that ends before its final block does.
Result<FinalBlock> findFinalBlock(std::string_view stream);

}  // namespace lumaro
