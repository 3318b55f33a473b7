// Undoes gzip content encoding of a response body.
#include "tessik/gzip_decoder.h"

#include <zlib.h>

#include <limits>

namespace tessik {
namespace {

// 16 added to the window bits tells zlib to expect a gzip wrapper.
constexpr int gzipWindowBits = 16 + MAX_WBITS;
constexpr size_t outputChunk = 64 * 1024;

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, gzipWindowBits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

Error gzipError(const z_stream& stream, const char* fallback) {
  return Error(std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : fallback));
}

}  // namespace

Result<std::string> gunzip(std::string_view compressed) {
  // An empty body stays empty: there is nothing to decode, and a server that
  // labels an empty answer as gzip has sent no page rather than a broken one.
  if (compressed.empty()) return std::string();
  if (compressed.size() > std::numeric_limits<uInt>::max()) {
    return Error("gzip: body too large to decode");
  }
  Inflater inflater;
  if (!inflater.ok()) return Error("gzip: cannot initialise decoder");
  z_stream& stream = inflater.stream();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());

  std::string output;
  char chunk[outputChunk];
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    const int status = inflate(&stream, Z_NO_FLUSH);
    output.append(chunk, sizeof chunk - stream.avail_out);
    if (status == Z_STREAM_END) {
      // Another member may follow; a body is allowed to be several gzip
      // streams back to back.
      if (stream.avail_in == 0) return output;
      if (inflateReset(&stream) != Z_OK) return gzipError(stream, "cannot reset decoder");
      continue;
    }
    if (status == Z_OK) continue;
    if (status == Z_BUF_ERROR && stream.avail_in == 0) return Error("gzip: unexpected end of data");
    return gzipError(stream, "invalid data");
  }
}

}  // namespace tessik
