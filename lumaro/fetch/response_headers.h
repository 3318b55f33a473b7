// Reads the header lines of upstream answers, one answer's block at a time.
#pragma once

#include <string>
#include <string_view>

namespace lumaro {

// The fields of one answer's header block that a fetch acts on; each holds
// the first value that the block gave, trimmed of surrounding white space.
struct HeaderBlock {
  bool HasContentType = false;  // set even when the value is empty
  std::string ContentType;
  std::string ContentEncoding;
  std::string Location;
};

// Takes header lines as libcurl hands them over (status line, fields and the
// blank line, each with its line ending) for every answer of a transfer:
// interim answers, redirects and the final one. A status line starts a new
// block, so each block holds only the fields of its own answer.
class ResponseHeaderReader {
 public:
  // Returns true when line is the blank line that ends the block.
  bool readLine(std::string_view line);
  // One field of the block, already split and trimmed (a parser that holds
  // the head whole hands its fields over so).
  void readField(std::string_view name, std::string_view value);
  const HeaderBlock& block() const { return block_; }
  void reset() { block_ = HeaderBlock(); }

 private:
  HeaderBlock block_;
};

// True when a Content-Encoding value names gzip (ASCII case ignored).
bool isGzipEncoding(std::string_view contentEncoding);

}  // namespace lumaro
