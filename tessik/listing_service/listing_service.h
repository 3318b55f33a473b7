// The local listing service: answers the listing form like the public
// service does, with switches that make chosen requests fail.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tessik/listing_service/http_server.h"
#include "tessik/listing_service/listing_pages.h"

namespace tessik::listing {

// The page path of the public service, which the crawler posts to.
inline constexpr const char* listingPath = "/primelistweb/page/prime/liste_online_en.php";
// Where redirects send the client; serves the same listing.
inline constexpr const char* movedPath = "/moved/liste_online_en.php";

struct FaultPlan {
  std::set<std::int64_t> FailOnce;  // answer 500 the first request for these start values
  std::set<std::int64_t> DropOnce;  // cut the connection mid-body the first time
  std::set<std::int64_t> HangOnce;  // never answer the first request
  bool Gzip = false;                // compress answers to clients that accept gzip
  int RedirectStatus = 0;           // 301/302/303/307/308: send listing requests to movedPath
};

class ListingService {
 public:
  ListingService(FaultPlan plan, std::uint32_t primeLimit);

  HttpReply handle(const HttpRequest& request);
  // How many page requests named this start value.
  int requestsFor(std::int64_t start) const;

 private:
  HttpReply servePage(const HttpRequest& request, const ListingQuery& query);
  bool takeFault(std::set<std::int64_t>& faults, std::int64_t start);

  const PrimeTable table_;
  mutable std::mutex mutex_;
  FaultPlan plan_;
  std::map<std::int64_t, int> requests_;
};

// Deflates data with a gzip wrapper.
std::string gzipCompress(std::string_view data);

}  // namespace tessik::listing
