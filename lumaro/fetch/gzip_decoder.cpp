// Incremental gunzip of a downloaded body (zlib), for "Content-Encoding: gzip".
#include "lumaro/fetch/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

// zlib's window bits plus 16 selects the gzip wrapper and no other.
constexpr int gzipWindowBits = 15 + 16;

constexpr std::size_t outputSlice = limits::gunzipSliceBytes;

Error zlibError(int code, const z_stream& stream) {
  const char* detail = stream.msg != nullptr ? stream.msg : zError(code);
  return Error(std::string("gzip: ") + detail);
}

}  // namespace

struct GzipDecoder::Impl {
  z_stream stream{};
  bool initialised = false;
  bool sawInput = false;
  bool betweenMembers = false;  // the last member ended and no byte followed yet
  bool pending = false;         // the last inflate filled its output
  Status failure;
};

GzipDecoder::GzipDecoder() : impl_(std::make_unique<Impl>()) {
  int code = inflateInit2(&impl_->stream, gzipWindowBits);
  if (code == Z_OK) {
    impl_->initialised = true;
  } else {
    impl_->failure = zlibError(code, impl_->stream);
  }
}

GzipDecoder::~GzipDecoder() {
  if (impl_->initialised) inflateEnd(&impl_->stream);
}

Result<std::size_t> GzipDecoder::write(std::string_view piece, std::string& out,
                                       std::size_t maxOutput) {
  if (!impl_->failure.ok()) return impl_->failure.error();
  // zlib counts in 32 bits; a longer piece is taken in part, like any other.
  piece = piece.substr(0, std::numeric_limits<uInt>::max());
  if (!piece.empty()) impl_->sawInput = true;
  z_stream& zs = impl_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  zs.avail_in = static_cast<uInt>(piece.size());
  std::array<unsigned char, outputSlice> slice;
  std::size_t produced = 0;
  while ((zs.avail_in > 0 || impl_->pending) && produced < maxOutput) {
    if (impl_->betweenMembers) {
      // Another member follows; a gzip stream may be a concatenation.
      inflateReset(&zs);
      impl_->betweenMembers = false;
    }
    const std::size_t room = std::min(slice.size(), maxOutput - produced);
    zs.next_out = slice.data();
    zs.avail_out = static_cast<uInt>(room);
    const uInt inputBefore = zs.avail_in;
    int code = inflate(&zs, Z_NO_FLUSH);
    const std::size_t made = room - zs.avail_out;
    out.append(reinterpret_cast<const char*>(slice.data()), made);
    produced += made;
    // A full output may hide more; only the next call can tell.
    impl_->pending = code == Z_OK && zs.avail_out == 0;
    if (code == Z_STREAM_END) {
      impl_->betweenMembers = true;
    } else if (code == Z_BUF_ERROR && made == 0 && zs.avail_in == inputBefore) {
      // Nothing was owed after all, or no input to go on with.
      if (zs.avail_in > 0) {
        impl_->failure = Error("gzip: no progress");
        return impl_->failure.error();
      }
      break;
    } else if (code != Z_OK) {
      impl_->failure = zlibError(code, zs);
      return impl_->failure.error();
    }
  }
  return piece.size() - zs.avail_in;
}

bool GzipDecoder::pendingOutput() const { return impl_->pending; }

Status GzipDecoder::finish() {
  if (!impl_->failure.ok()) return impl_->failure;
  if (impl_->sawInput && !impl_->betweenMembers) return Error("gzip: unexpected end of stream");
  return Status();
}

}  // namespace lumaro
