// One band of PNG rows filtered and raw-deflated on its own, ready to join into one zlib stream.
#pragma once

#include <cstdint>
#include <string>

#include "lumaro/convert/png_image.h"
#include "lumaro/result.h"

namespace lumaro {

// The raw deflate data of one band. A band that is not last ends on a byte
// boundary with no final block, so bands concatenate into one stream.
struct DeflatedBand {
  std::string Data;
  uint32_t Adler = 1;   // Adler-32 of the band's filtered bytes alone
  uint64_t Length = 0;  // number of filtered bytes
  uint32_t Crc = 0;     // CRC-32 of Data, for the IDAT chunk that carries it
};

// Filters rows [firstRow, endRow) and raw-deflates them at level 6 with
// libdeflate, serially on the calling thread. libdeflate works on whole
// buffers: the band's filtered bytes are held at once, its matches never
// reach into the band before it, and its output is a complete stream that
// ends in a final block. A band that is not last has that block's final bit
// cleared and an empty stored block appended, as zlib's sync flush would
// write it, so that the stream ends byte-aligned and open. Fails when
// libdeflate does; exceptions (the row writer's, std::bad_alloc) pass through.
Result<DeflatedBand> deflateBand(const PngImage& image, uint32_t firstRow, uint32_t endRow,
                                 bool last);

// The most bytes that a band of this many filtered bytes can come to, its
// end included: what DeflatedBand::Data holds for bytes that do not compress.
uint64_t deflatedBandBound(uint64_t filteredBytes);

}  // namespace lumaro
