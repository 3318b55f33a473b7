// A PNG encoder for 8- and 16-bit truecolour pictures, filtering and deflating bands of rows in
// parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "lumaro/convert/png_image.h"
#include "lumaro/convert/worker_pool.h"
#include "lumaro/result.h"

namespace lumaro {

// The most filtered bytes of one band when the encoder chooses the size
// (rows longer than this make bands of one row). Each band is held whole
// while it is compressed, so this bounds the working buffer of each thread.
inline constexpr size_t maxPngBandBytes = 512 * 1024;

struct PngEncodeOptions {
  // Unfiltered bytes per band of rows compressed on its own; 0 picks a size
  // from the picture and the number of workers.
  size_t BandBytes = 0;
};

// Encodes the picture as signature, IHDR, IDAT chunks and IEND. The image
// data is one zlib stream at level 6 with each row's filter chosen by
// RowFilter. Fails for a width or height of 0, when libdeflate fails, and
// when the row writer or an allocation throws: exceptions never leave the
// encoder, and it returns only after every band it started has ended.
Result<std::string> encodePng(const PngImage& image, WorkerPool& pool,
                              const PngEncodeOptions& options = {});

// The most heap memory an encoding holds, for a picture of this shape whose
// rows do not compress at all, with `workers` threads besides the caller.
// Not counted: each thread's scratch for one band and its compressor, which
// it keeps from band to band (at most 1.7 MB, whatever the picture).
struct PngEncodingPeak {
  uint64_t WhileProducing = 0;  // every band done, and the rows of those still running
  uint64_t AtJoin = 0;          // the bands and, reserved whole, the PNG that joins them
};
PngEncodingPeak pngEncodingPeak(const PngImage& shape, size_t workers);

// Tells the encoder that rows [0, rows) can now be read; rows only grows.
using RowsReady = std::function<void(uint32_t rows)>;
// Makes the picture's rows on the calling thread (by decoding them, say),
// reporting progress as it goes. When it returns without error every row
// must be readable.
using RowProducer = std::function<Status(const RowsReady&)>;

// As encodePng, but bands are compressed on the workers as soon as their
// rows are ready, while the producer is still making the rest. A failure of
// the producer is returned (wrapped) after all started bands have finished;
// so is an exception it throws.
Result<std::string> encodePngWhileProducing(const PngImage& image, WorkerPool& pool,
                                            const RowProducer& produce,
                                            const PngEncodeOptions& options = {});

}  // namespace lumaro
