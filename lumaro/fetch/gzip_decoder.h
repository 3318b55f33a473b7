// Incremental gunzip of a downloaded body (zlib), for "Content-Encoding: gzip".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lumaro/result.h"

namespace lumaro {

// Decodes one or more concatenated gzip members as their bytes arrive.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends the decoded form of piece to out. Fails on damaged data; after a
  // failure every later call fails too.
  Status write(std::string_view piece, std::string& out);

  // Checks that the stream ended cleanly: an empty body counts as empty
  // content, a member cut short is an error.
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaro
