// Incremental gunzip of a downloaded body (zlib), for "Content-Encoding: gzip".
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lumaro/result.h"

namespace lumaro {

// Decodes one or more concatenated gzip members as their bytes arrive, in
// steps of bounded output, so that a caller can pay for each step before it
// is made: a few bytes of gzip may inflate a thousandfold.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends to out at most maxOutput decoded bytes: first what input taken
  // earlier still owes (pendingOutput), then from piece. Returns how many
  // bytes of piece it used; the caller offers the rest again. Fails on
  // damaged data; after a failure every later call fails too.
  Result<std::size_t> write(std::string_view piece, std::string& out, std::size_t maxOutput);

  // True when a write stopped at maxOutput and the input already taken may
  // still decode to more: write again, with or without new input.
  bool pendingOutput() const;

  // Checks that the stream ended cleanly: an empty body counts as empty
  // content, a member cut short is an error.
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaro
