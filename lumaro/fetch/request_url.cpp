// The URLs that the service fetches and the redirect targets it follows,
// read once into the parts that go on the wire.
#include "lumaro/fetch/request_url.h"

#include <algorithm>
#include <cstdint>

#include "lumaro/fetch/request_host.h"
#include "lumaro/hex_digit.h"

namespace lumaro {
namespace {

constexpr std::string_view badEscape = "invalid escape in URL";

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isEscapeAt(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0;
}

void appendEscape(std::string& out, unsigned char byte) {
  out += '%';
  out += upperHexDigit(byte >> 4);
  out += upperHexDigit(byte);
}

// What a path may not carry raw: the bytes that RFC 3986 leaves out of a
// URI and that clients escape (Go's net/http, browsers), and "@" as well in
// a userinfo, so that the text is split at the same "@" when read again.
bool escapedInPath(unsigned char byte, bool userInfo) {
  switch (byte) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    case '@':
      return userInfo;
    default:
      return byte >= 0x80;
  }
}

// The path (or userinfo) escaped where it must be, every escape written kept
// as written; a "%" that does not start an escape fails, as a server would
// decode it to something else than the client meant.
Result<std::string> escapePath(std::string_view text, bool userInfo) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%' && !isEscapeAt(text, i)) return Error(std::string(badEscape));
    if (escapedInPath(byte, userInfo)) {
      appendEscape(out, byte);
    } else {
      out += text[i];
    }
  }
  return out;
}

// The query escaped where HTTP requires it (a space is "%20", never "+",
// which a signature check reads as a plus sign); a "%" is sent as written,
// as servers that read "50%off" expect.
std::string escapeQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte >= 0x80) {
      appendEscape(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

Status readPort(std::string_view digits, std::string& port) {
  if (digits.empty()) return Status();  // "host:" is the default port
  unsigned long value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return Error("bad port in URL");
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return Error("bad port in URL");
  }
  port = std::string(digits);
  return Status();
}

// Fills userinfo, host and port from the authority, split at its last "@"
// as browsers and Go split it.
Status readAuthority(std::string_view authority, RequestUrl& url) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    Result<std::string> userInfo = escapePath(authority.substr(0, at), true);
    if (!userInfo) return userInfo.error();
    url.UserInfo = std::move(*userInfo);
    authority.remove_prefix(at + 1);
  }
  std::size_t hostEnd = authority.rfind(':');
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("bad IPv6 address in URL");
    hostEnd = close + 1;
    if (hostEnd < authority.size() && authority[hostEnd] != ':') {
      return Error("bad IPv6 address in URL");
    }
  }
  hostEnd = std::min(hostEnd, authority.size());
  std::string_view hostText = authority.substr(0, hostEnd);
  if (hostText.empty()) return Error("no host in URL");
  Result<std::string> host = readRequestHost(hostText);
  if (!host) return host.error();
  url.Host = std::move(*host);
  if (hostEnd == authority.size()) return Status();
  return readPort(authority.substr(hostEnd + 1), url.Port);
}

// The length of the scheme and its ":" at the start of text, 0 when text
// does not start with one (it is then a relative reference).
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i + 1;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Path and query of reference, which holds neither scheme nor authority.
Status readPathAndQuery(std::string_view reference, RequestUrl& url) {
  reference = reference.substr(0, reference.find('#'));
  const std::size_t question = reference.find('?');
  std::string_view path = reference.substr(0, question);
  Result<std::string> escaped = escapePath(path.empty() ? "/" : path, false);
  if (!escaped) return escaped.error();
  url.Path = std::move(*escaped);
  url.Query.reset();
  if (question != std::string_view::npos) url.Query = escapeQuery(reference.substr(question + 1));
  return Status();
}

// Where the authority that starts text ends: at the first "/", "?" or "#",
// or at the end. A plain loop, where find_first_of would look each byte up
// in the set with a call of its own.
std::size_t authorityLength(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] != '/' && text[i] != '?' && text[i] != '#') ++i;
  return i;
}

// An absolute URL, scheme included.
Result<RequestUrl> parseAbsolute(std::string_view text, std::size_t schemeEnd) {
  std::string_view rest = text.substr(schemeEnd);
  if (!rest.starts_with("//") || authorityLength(rest.substr(2)) == 0) {
    return Error("no host in URL");
  }
  RequestUrl url;
  url.Scheme = std::string(text.substr(0, schemeEnd - 1));
  std::transform(url.Scheme.begin(), url.Scheme.end(), url.Scheme.begin(),
                 [](char c) { return static_cast<char>(c | (isAlpha(c) ? 0x20 : 0)); });
  if (url.Scheme != "http" && url.Scheme != "https") {
    return Error("unsupported protocol scheme \"" + url.Scheme + "\"");
  }
  rest.remove_prefix(2);
  const std::size_t authorityEnd = authorityLength(rest);
  if (Status read = readAuthority(rest.substr(0, authorityEnd), url); !read.ok()) {
    return read.error();
  }
  if (Status read = readPathAndQuery(rest.substr(authorityEnd), url); !read.ok()) {
    return read.error();
  }
  return url;
}

// RFC 3986, 5.2.4: what a merged path means once "." and ".." are applied.
std::string removeDotSegments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start + 1), path.size());
    std::string_view segment = path.substr(start, end - start);  // with its "/"
    const bool last = end == path.size();
    if (segment == "/.") {
      if (last) out += '/';
    } else if (segment == "/..") {
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      if (last) out += '/';
    } else {
      out += segment;
    }
    start = end;
  }
  return out.empty() ? "/" : out;
}

// reference, which has no scheme, resolved against base (RFC 3986, 5.2.2):
// only a relative path is merged; an absolute one is taken as written.
Result<RequestUrl> resolve(std::string_view reference, const RequestUrl& base) {
  if (reference.starts_with("//")) {
    return parseAbsolute(base.Scheme + ":" + std::string(reference), base.Scheme.size() + 1);
  }
  RequestUrl url = base;
  const std::size_t end = std::min(reference.find_first_of("?#"), reference.size());
  std::string merged(reference.substr(0, end));
  if (end == 0) {
    merged = base.Path;
    // "#x" alone, or nothing: the base itself, query included.
    if (reference.empty() || reference[0] == '#') return url;
  } else if (reference[0] != '/') {
    merged = removeDotSegments(base.Path.substr(0, base.Path.rfind('/') + 1) + merged);
  }
  if (Status read = readPathAndQuery(merged + std::string(reference.substr(end)), url);
      !read.ok()) {
    return read.error();
  }
  return url;
}

Status checkCharacters(std::string_view url) {
  for (char c : url) {
    if (isControl(static_cast<unsigned char>(c))) return Error("control character in URL");
  }
  return Status();
}

}  // namespace

// Each form is written into one string of its final size, as it is made for
// every hop.
namespace {

void appendAuthority(std::string& out, const RequestUrl& url) {
  out += url.Host;
  if (!url.Port.empty()) {
    out += ':';
    out += url.Port;
  }
}

void appendTarget(std::string& out, const RequestUrl& url) {
  out += url.Path;
  if (url.Query) {
    out += '?';
    out += *url.Query;
  }
}

}  // namespace

std::string RequestUrl::target() const {
  std::string out;
  out.reserve(Path.size() + (Query ? Query->size() + 1 : 0));
  appendTarget(out, *this);
  return out;
}

std::string RequestUrl::authority() const {
  std::string out;
  out.reserve(Host.size() + Port.size() + 1);
  appendAuthority(out, *this);
  return out;
}

std::string RequestUrl::text() const {
  std::string out;
  out.reserve(Scheme.size() + 3 + UserInfo.size() + 1 + Host.size() + Port.size() + 1 +
              Path.size() + (Query ? Query->size() + 1 : 0));
  out += Scheme;
  out += "://";
  if (!UserInfo.empty()) {
    out += UserInfo;
    out += '@';
  }
  appendAuthority(out, *this);
  appendTarget(out, *this);
  return out;
}

Result<RequestUrl> parseRequestUrl(std::string_view url, std::string_view base) {
  if (Status checked = checkCharacters(url); !checked.ok()) return checked.error();
  if (const std::size_t scheme = schemeLength(url); scheme > 0) return parseAbsolute(url, scheme);
  if (base.empty()) return Error("not an absolute URL");
  Result<RequestUrl> baseUrl = parseRequestUrl(base);
  if (!baseUrl) return Error::wrap("base URL", baseUrl.error());
  return resolve(url, *baseUrl);
}

Result<std::string> normalizeUrl(std::string_view url, std::string_view base) {
  Result<RequestUrl> parsed = parseRequestUrl(url, base);
  if (!parsed) return parsed.error();
  return parsed->text();
}

}  // namespace lumaro
