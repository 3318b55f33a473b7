// Fuzz target for the URL reader: any text, alone or as a reference against
// a base (the two split at the first newline), is read or refused without a
// fault; what is read puts only what a request target may carry on the
// wire, and its kept form reads back to the same parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lumaro/fetch/request_url.h"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Printable ASCII without a space or "#", and, in the path, none of the
// characters escaped there and every "%" an escape.
void checkTarget(const lumaro::RequestUrl& url) {
  const std::string target = url.target();
  fuzzing::check(!url.Path.empty() && url.Path.front() == '/', "path starts with a slash");
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    fuzzing::check(byte > 0x20 && byte < 0x7f && c != '#', "target is printable");
  }
  for (std::size_t i = 0; i < url.Path.size(); ++i) {
    const char c = url.Path[i];
    fuzzing::check(std::string_view("\"<>\\^`{|}?").find(c) == std::string_view::npos,
                   "path holds nothing that is escaped");
    if (c == '%') {
      fuzzing::check(i + 2 < url.Path.size() && isHex(url.Path[i + 1]) && isHex(url.Path[i + 2]),
                     "every % of the path is an escape");
    }
  }
}

void checkHost(const lumaro::RequestUrl& url) {
  fuzzing::check(!url.Host.empty(), "a host");
  if (url.Host.front() == '[') {
    fuzzing::check(url.Host.back() == ']', "an IPv6 literal is closed");
    return;
  }
  for (char c : url.Host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    fuzzing::check(allowed, "host holds only name characters");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view base = newline == std::string_view::npos ? "" : input.substr(0, newline);
  const std::string_view reference =
      newline == std::string_view::npos ? input : input.substr(newline + 1);
  lumaro::Result<lumaro::RequestUrl> url = lumaro::parseRequestUrl(reference, base);
  if (!url) return 0;
  fuzzing::check(url->Scheme == "http" || url->Scheme == "https", "http or https");
  checkTarget(*url);
  checkHost(*url);
  lumaro::Result<lumaro::RequestUrl> again = lumaro::parseRequestUrl(url->text());
  fuzzing::check(again.ok(), "the kept form reads back");
  fuzzing::check(again->text() == url->text(), "the kept form is stable");
  fuzzing::check(again->target() == url->target() && again->authority() == url->authority() &&
                     again->UserInfo == url->UserInfo,
                 "the kept form reads back to the same parts");
  return 0;
}
