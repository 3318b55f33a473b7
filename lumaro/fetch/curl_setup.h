// How an easy handle is set up for the fetcher's GETs, and how a hop's URL
// is handed to it.
#pragma once

#include <curl/curl.h>

#include "lumaro/fetch/curl_handles.h"
#include "lumaro/fetch/request_url.h"
#include "lumaro/result.h"

namespace lumaro {

// libcurl's global set-up, made once in the process before any handle.
bool initCurlOnce();

// The fetcher's callbacks, set on every handle once.
struct CurlCallbacks {
  curl_write_callback OnHeaderLine = nullptr;
  curl_write_callback OnBodyData = nullptr;
  curl_opensocket_callback OnOpenSocket = nullptr;
  curl_prereq_callback OnConnected = nullptr;
};

// A new easy handle with everything set that stays the same across
// transfers: protocols, no redirects of curl's own, dot segments kept, the
// connect and idle bounds, no content decoding but ours, the receive
// buffer, requestHeaders and userAgent (both must outlive it), callbacks.
// Empty when curl cannot make one.
EasyHandle newConfiguredHandle(const CurlCallbacks& callbacks, curl_slist* requestHeaders,
                               const char* userAgent);

// What a hop's URL leaves for curl to point at: they must outlive the hop.
struct CurlHopUrl {
  UrlHandle Parts;
  HeaderList HostHeaders;  // empty when curl's own Host header is right
};

// Hands easy the hop's URL as parseRequestUrl read it (see the comment in
// curl_setup.cpp for why the parts differ with a proxy); requestHeaders are
// the headers sent when curl's own Host header is right. kept receives what
// easy now points at.
Status handUrlToCurl(CURL* easy, const RequestUrl& url, bool mayUseProxy,
                     curl_slist* requestHeaders, CurlHopUrl& kept);

// Unpoints easy from a finished hop's URL and headers, so that it can wait
// as a spare for the next transfer.
void detachHop(CURL* easy, curl_slist* requestHeaders);

}  // namespace lumaro
