// Incremental gunzip of a downloaded body (zlib), for "Content-Encoding: gzip".
#include "lumaro/fetch/gzip_decoder.h"

#include <zlib.h>

#include <array>

namespace lumaro {
namespace {

// zlib's window bits plus 16 selects the gzip wrapper and no other.
constexpr int gzipWindowBits = 15 + 16;

// Output is produced in slices of this size and appended to the caller's body.
constexpr std::size_t outputSlice = 64 * 1024;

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

Status GzipDecoder::write(std::string_view piece, std::string& out) {
  if (!impl_->failure.ok()) return impl_->failure;
  if (piece.empty()) return Status();
  impl_->sawInput = true;
  z_stream& zs = impl_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  zs.avail_in = static_cast<uInt>(piece.size());
  std::array<unsigned char, outputSlice> slice;
  while (zs.avail_in > 0) {
    if (impl_->betweenMembers) {
      // Another member follows; a gzip stream may be a concatenation.
      inflateReset(&zs);
      impl_->betweenMembers = false;
    }
    zs.next_out = slice.data();
    zs.avail_out = static_cast<uInt>(slice.size());
    int code = inflate(&zs, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(slice.data()), slice.size() - zs.avail_out);
    if (code == Z_STREAM_END) {
      impl_->betweenMembers = true;
    } else if (code != Z_OK && !(code == Z_BUF_ERROR && zs.avail_out == 0)) {
      impl_->failure = zlibError(code, zs);
      return impl_->failure;
    }
  }
  return Status();
}

Status GzipDecoder::finish() {
  if (!impl_->failure.ok()) return impl_->failure;
  if (impl_->sawInput && !impl_->betweenMembers) return Error("gzip: unexpected end of stream");
  return Status();
}

}  // namespace lumaro
