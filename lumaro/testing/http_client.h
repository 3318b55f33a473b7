// A raw HTTP/1.1 client for tests: sends exact bytes, parses answers strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumaro/testing/fake_upstream.h"

namespace lumaro::testing {

struct RawResponse {
  int StatusCode = 0;
  HeaderList Headers;  // in order, as received
  std::string Body;    // de-chunked when the answer was chunked
  std::string header(std::string_view name) const { return findHeader(Headers, name); }
  bool hasHeader(std::string_view name) const;
};

// One client connection to 127.0.0.1:port.
class TestConnection {
 public:
  explicit TestConnection(unsigned short port);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one answer; a HEAD answer has no body however it is framed.
  // Empty when the connection closes or breaks first.
  std::optional<RawResponse> read(bool forHead = false);
  // True when the server closes the connection with nothing more to send.
  bool closedByPeer();
  void shutdownWrite();

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
};

// A POST of body to path, on a fresh connection.
std::optional<RawResponse> postOnce(unsigned short port, std::string_view path,
                                    std::string_view body, std::string_view extraHeaders = {});

// The request bytes of a POST with a Content-Length.
std::string postRequest(std::string_view path, std::string_view body,
                        std::string_view extraHeaders = {});

}  // namespace lumaro::testing
