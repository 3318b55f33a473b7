// One band of PNG rows filtered and raw-deflated on its own, ready to join into one zlib stream.
#pragma once

#include <cstdint>
#include <string>

#include "convert/png_encoder.h"
#include "result.h"

namespace lumaro {

// The raw deflate data of one band. A band that is not last ends with a sync
// flush (byte-aligned, no final block), so bands concatenate into one stream.
struct DeflatedBand {
  std::string data;
  uint32_t adler = 1;   // Adler-32 of the band's filtered bytes alone
  uint64_t length = 0;  // number of filtered bytes
  uint32_t crc = 0;     // CRC-32 of data, for the IDAT chunk that carries it
};

// Filters rows [firstRow, endRow) and deflates them at level 6 with zlib,
// using the filtered bytes of the rows before firstRow (their last 32 KiB) as
// the dictionary, so matches reach across the band boundary as in one stream.
// Holds only a few rows at a time.
Result<DeflatedBand> deflateBandWithZlib(const PngImage& image, uint32_t firstRow, uint32_t endRow,
                                         bool last);

// The same with libdeflate at level 6: about twice as fast, but it works on
// whole buffers, so the band's filtered bytes are held at once, and it has
// neither a dictionary nor a sync flush. A band that is not last has its
// final-block bit cleared and an empty stored block appended instead.
Result<DeflatedBand> deflateBandWithLibdeflate(const PngImage& image, uint32_t firstRow,
                                               uint32_t endRow, bool last);

}  // namespace lumaro
