// Owning handles for libcurl's objects, so that none is ever freed by hand.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace lumaro {

// A deleter that hands the pointer to libcurl's own release function.
template <auto release>
struct CurlRelease {
  template <typename T>
  void operator()(T* handle) const {
    release(handle);
  }
};

using EasyHandle = std::unique_ptr<CURL, CurlRelease<curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, CurlRelease<curl_multi_cleanup>>;
using UrlHandle = std::unique_ptr<CURLU, CurlRelease<curl_url_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, CurlRelease<curl_slist_free_all>>;
// A string that libcurl allocated, such as a part of a parsed URL.
using CurlText = std::unique_ptr<char, CurlRelease<curl_free>>;

}  // namespace lumaro
