// The local listing service: answers the listing form like the public
// service does, with switches that make chosen requests fail.
#include "tessik/listing_service/listing_service.h"

#include <zlib.h>

namespace tessik::listing {
namespace {

// The default covers a plan whose status is none of the five listed.
const char* reasonFor(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "Redirect";
  }
}

HttpReply plain(int status, const char* reason, const char* text) {
  return {formatReply(status, reason, {{"Content-Type", "text/plain; charset=utf-8"}}, text)};
}

}  // namespace

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own. The
// buffer is sized from deflateBound so that one call with Z_FINISH can take the whole input, and
// it is then cut to the bytes really written.
std::string gzipCompress(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

ListingService::ListingService(FaultPlan plan, std::uint32_t primeLimit)
    : table_(primeLimit), plan_(std::move(plan)) {}

// Looks the value up without inserting it, so asking about an unseen start gives 0 and leaves the
// map as it was.
int ListingService::requestsFor(std::int64_t start) const {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(start);
  return it == requests_.end() ? 0 : it->second;
}

// Erasing both tests for the fault and uses it up. The sets belong to plan_, so the caller must
// hold mutex_.
bool ListingService::takeFault(std::set<std::int64_t>& faults, std::int64_t start) {
  return faults.erase(start) > 0;
}

// The checks run in a fixed order: path, method, redirect, form. A malformed form sent to
// listingPath is thus redirected when a redirect is set, and gets its 400 only at movedPath.
HttpReply ListingService::handle(const HttpRequest& request) {
  const std::string_view target = request.originTarget();
  const size_t queryStart = target.find('?');
  const std::string_view path = target.substr(0, queryStart);
  const std::string_view query =
      queryStart == std::string_view::npos ? std::string_view() : target.substr(queryStart + 1);
  if (path != listingPath && path != movedPath)
    return plain(404, "Not Found", "404 page not found\n");
  if (request.Method != "GET" && request.Method != "POST") {
    return plain(405, "Method Not Allowed", "method not allowed\n");
  }
  // A POST is read from its body alone; a query string in its target is ignored.
  const std::string_view form = request.Method == "POST" ? std::string_view(request.Body) : query;

  // Only listingPath redirects. movedPath falls through to the listing, so a client that follows
  // the redirect does not loop.
  if (path == listingPath && plan_.RedirectStatus != 0) {
    // A redirect that turns into a GET carries the form in the query string,
    // so the moved page still knows what was asked.
    const bool keepsMethod = plan_.RedirectStatus == 307 || plan_.RedirectStatus == 308;
    const std::string location =
        keepsMethod ? std::string(movedPath) : std::string(movedPath) + "?" + std::string(form);
    return {formatReply(plan_.RedirectStatus, reasonFor(plan_.RedirectStatus),
                        {{"Location", location}}, "moved\n")};
  }
  const std::optional<ListingQuery> parsed = parseListingQuery(form);
  if (!parsed) return plain(400, "Bad Request", "bad form\n");
  return servePage(request, *parsed);
}

// Counts the request before choosing a fault, so failed, dropped and hanging requests are counted
// too. The lock covers just the counts and the plan; rendering runs outside it, as table_ is
// const.
HttpReply ListingService::servePage(const HttpRequest& request, const ListingQuery& query) {
  bool fail = false, drop = false, hang = false, gzip = false;
  {
    std::lock_guard lock(mutex_);
    ++requests_[query.Start];
    // At most one fault is used per request, and the others wait. A start in both FailOnce and
    // DropOnce gets a 500 first, a cut reply second and a whole page third.
    fail = takeFault(plan_.FailOnce, query.Start);
    drop = !fail && takeFault(plan_.DropOnce, query.Start);
    hang = !fail && !drop && takeFault(plan_.HangOnce, query.Start);
    const std::string* accepts = request.header("Accept-Encoding");
    gzip = plan_.Gzip && accepts != nullptr && accepts->find("gzip") != std::string::npos;
  }
  if (fail) return plain(500, "Internal Server Error", "temporarily unavailable\n");
  if (hang) return {"", AfterReply::hang};

  std::string body = renderListingPage(table_.pageFrom(query.Start, query.PageSize), query);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/html; charset=UTF-8"}};
  if (gzip) {
    // Compression comes before formatReply so that Content-Length counts the compressed bytes.
    body = gzipCompress(body);
    headers.emplace_back("Content-Encoding", "gzip");
  }
  std::string reply = formatReply(200, "OK", headers, body);
  // Content-Length still gives the full size, which is how a client can tell that the body is
  // short. A body of 1001 bytes loses its last 500.
  if (drop) {
    // Everything up to the middle of the body, then the connection closes.
    reply.resize(reply.size() - body.size() / 2);
    return {std::move(reply), AfterReply::close};
  }
  return {std::move(reply)};
}

}  // namespace tessik::listing
