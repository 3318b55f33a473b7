// Reads the header lines of upstream answers, one answer's block at a time.
#include "lumaro/fetch/response_headers.h"

namespace lumaro {
namespace {

// Sorts an answer's raw header lines and keeps the few fields a fetch acts on. readLine tells
// status line, blank line and field apart, and hands each field to readField, which stores the
// names it knows in block_. The block stays readable after its blank line, until the next status
// line or a reset.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool ResponseHeaderReader::readLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    reset();
    return false;
  }
  if (trimSpace(line).empty()) return true;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  readField(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
  return false;
}

void ResponseHeaderReader::readField(std::string_view name, std::string_view value) {
  if (equalsIgnoringCase(name, "Content-Type")) {
    if (!block_.HasContentType) {
      block_.HasContentType = true;
      block_.ContentType = value;
    }
  } else if (equalsIgnoringCase(name, "Content-Encoding")) {
    // Emptiness is the only mark here, so a non-empty value still lands after an empty one.
    if (block_.ContentEncoding.empty()) block_.ContentEncoding = value;
  } else if (equalsIgnoringCase(name, "Location")) {
    if (block_.Location.empty()) block_.Location = value;
  }
}

bool isGzipEncoding(std::string_view contentEncoding) {
  // Nothing is trimmed here: " gzip" gives false.
  return equalsIgnoringCase(contentEncoding, "gzip");
}

}  // namespace lumaro
