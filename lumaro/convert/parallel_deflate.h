// One band of PNG rows filtered and raw-deflated on its own, ready to join into one zlib stream.
#pragma once

#include <cstdint>
#include <string>

#include "lumaro/convert/png_encoder.h"
#include "lumaro/result.h"

namespace lumaro {

// The raw deflate data of one band. A band that is not last ends with a sync
// flush (byte-aligned, no final block), so bands concatenate into one stream.
struct DeflatedBand {
  std::string data;
  uint32_t adler = 1;   // Adler-32 of the band's filtered bytes alone
  uint64_t length = 0;  // number of filtered bytes
  uint32_t crc = 0;     // CRC-32 of data, for the IDAT chunk that carries it
};

// Filters rows [firstRow, endRow) and raw-deflates them at level 6 with
// libdeflate, which works on whole buffers: the band's filtered bytes are
// held at once, and there is neither a dictionary nor a sync flush. A band
// that is not last has its final-block bit cleared and an empty stored block
// appended instead. readyNs is when the band's rows became ready (for the
// benchmark's stage timing; 0 otherwise).
Result<DeflatedBand> deflateBand(const PngImage& image, uint32_t firstRow, uint32_t endRow,
                                 bool last, int64_t readyNs = 0);

}  // namespace lumaro
