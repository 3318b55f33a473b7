/*
 * Passes hand-built requests straight to the service, with no socket between them, and reads the
 * raw bytes and the After value of each reply. Every test makes its own service, because faults
 * are used up and request counts grow as requests are handled. Together the tests cover both
 * target forms, the one-time faults, the redirects and the compression.
 */
#include "tessik/listing_service/listing_service.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace tessik::listing {
namespace {

// No Content-Length header is needed, since the service reads Body directly.
HttpRequest post(std::string target, std::string body, bool acceptsGzip = false) {
  HttpRequest r;
  r.Method = "POST";
  r.Target = std::move(target);
  r.Version = "HTTP/1.1";
  r.Body = std::move(body);
  if (acceptsGzip) r.Headers.emplace_back("Accept-Encoding", "gzip");
  return r;
}

std::string statusLine(const HttpReply& reply) {
  return reply.Bytes.substr(0, reply.Bytes.find("\r\n"));
}
std::string bodyOf(const HttpReply& reply) {
  // The four bytes skipped are the blank line that ends the head.
  return reply.Bytes.substr(reply.Bytes.find("\r\n\r\n") + 4);
}

// The form of target that names the host as well as the path; the service must find the same path
// in it.
const std::string absoluteTarget = std::string("http://compoasso.free.fr") + listingPath;

TEST(ListingService, ServesPagesAtTheListingPathInEitherTargetForm) {
  ListingService service({}, 1000);
  for (const std::string& target : {std::string(listingPath), absoluteTarget}) {
    const HttpReply reply = service.handle(post(target, "numberInput=90&primePageInput=600"));
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(bodyOf(reply).find("<td>97</td>"), std::string::npos);
    // 89 lies just below the start of 90, so its absence shows that the page begins in the right
    // place.
    EXPECT_EQ(bodyOf(reply).find("<td>89</td>"), std::string::npos);
    EXPECT_EQ(reply.After, AfterReply::keepOpen);
  }
  // Both target forms add to the same count, because it is kept by start value and not by path.
  EXPECT_EQ(service.requestsFor(90), 2);
  EXPECT_EQ(statusLine(service.handle(post("/elsewhere", ""))), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(statusLine(service.handle(post(listingPath, "numberInput=x"))),
            "HTTP/1.1 400 Bad Request");
}

// Each start value is asked for twice: the first request meets the fault, the second is served
// normally.
TEST(ListingService, EachFaultStrikesOnceForItsStartValue) {
  FaultPlan plan;
  plan.FailOnce = {0};
  plan.DropOnce = {2};
  plan.HangOnce = {3};
  ListingService service(plan, 1000);
  const HttpReply failed = service.handle(post(listingPath, "numberInput=0"));
  EXPECT_EQ(statusLine(failed), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(statusLine(service.handle(post(listingPath, "numberInput=0"))), "HTTP/1.1 200 OK");

  const HttpReply dropped = service.handle(post(listingPath, "numberInput=2"));
  EXPECT_EQ(dropped.After, AfterReply::close);
  const HttpReply whole = service.handle(post(listingPath, "numberInput=2"));
  EXPECT_LT(bodyOf(dropped).size(), bodyOf(whole).size());
  // The cut body must be a true beginning of the whole one. The comparison works because the same
  // query renders the same page each time.
  EXPECT_EQ(bodyOf(whole).substr(0, bodyOf(dropped).size()), bodyOf(dropped));

  EXPECT_EQ(service.handle(post(listingPath, "numberInput=3")).After, AfterReply::hang);
  EXPECT_EQ(service.handle(post(listingPath, "numberInput=3")).After, AfterReply::keepOpen);
}

TEST(ListingService, RedirectsKeepTheQuestion) {
  for (int status : {301, 302, 303, 307, 308}) {
    FaultPlan plan;
    plan.RedirectStatus = status;
    ListingService service(plan, 1000);
    const HttpReply reply = service.handle(post(listingPath, "numberInput=5&primePageInput=600"));
    // Twelve characters cover "HTTP/1.1 " and the three-digit status, leaving the reason phrase
    // out.
    EXPECT_EQ(statusLine(reply).substr(0, 12), "HTTP/1.1 " + std::to_string(status));
    const bool keepsMethod = status >= 307;
    const std::string location = std::string("Location: ") + movedPath +
                                 (keepsMethod ? "" : "?numberInput=5&primePageInput=600");
    // The line ending is part of the search, so a 307 or 308 that wrongly carried a query string
    // would not match.
    EXPECT_NE(reply.Bytes.find(location + "\r\n"), std::string::npos) << reply.Bytes;
    // Follows the redirect by hand on the same service, whose plan still redirects, so this also
    // shows that movedPath answers with the page itself.
    HttpRequest follow = post(movedPath, "numberInput=5&primePageInput=600");
    if (!keepsMethod) {
      follow = post(std::string(movedPath) + "?numberInput=5&primePageInput=600", "");
      follow.Method = "GET";
    }
    EXPECT_NE(bodyOf(service.handle(follow)).find("<td>5</td>"), std::string::npos) << status;
  }
}

TEST(ListingService, CompressesOnlyForClientsThatAsk) {
  FaultPlan plan;
  plan.Gzip = true;
  ListingService service(plan, 1000);
  // Gzip is on in the plan, but this request has no Accept-Encoding header and must get the plain
  // page.
  const HttpReply plainReply = service.handle(post(listingPath, "numberInput=0"));
  EXPECT_EQ(plainReply.Bytes.find("Content-Encoding"), std::string::npos);
  const HttpReply packed = service.handle(post(listingPath, "numberInput=0", true));
  EXPECT_NE(packed.Bytes.find("Content-Encoding: gzip\r\n"), std::string::npos);

  // Inflate independently of the crawler's decoder.
  const std::string compressed = bodyOf(packed);
  // One byte more than the plain page, so that output running too long shows up in the comparison.
  std::string inflated(bodyOf(plainReply).size() + 1, '\0');
  z_stream stream{};
  // With 16 added to the window bits, inflate accepts only a gzip wrapper, so a bare zlib stream
  // would fail.
  ASSERT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
  stream.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  inflated.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(inflated, bodyOf(plainReply));
}

}  // namespace
}  // namespace tessik::listing
