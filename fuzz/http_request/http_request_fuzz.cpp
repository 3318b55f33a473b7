// Fuzz target for the reading of client requests: bytes as they would come
// from a connection, read through Beast's request parser set up as the
// session sets it up, routed, with the body fed to the request decoder, and
// each answer serialized and read back. The session itself is bound to a TCP
// socket, so its reading steps are repeated here over an in-memory stream.
//
// The same bytes are read twice, in one piece and in small pieces; what the
// service decides for each request must not depend on how the bytes arrive.
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer.h"
#include "fuzz_check.h"
#include "request_decoder.h"
#include "routing.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The session's own limits (session.cpp), repeated because they are private
// to it: header bytes allowed, body slice, body drained before reuse.
constexpr std::size_t maxHeaderBytes = 1 << 20;
constexpr std::size_t bodySlice = 16 * 1024;
constexpr std::size_t maxDrainBytes = 256 * 1024;

// A connection's incoming bytes, handed out at most `piece` at a time.
class PieceStream {
 public:
  PieceStream(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(piece_, rest_.size())));
    rest_.remove_prefix(n);
    return n;
  }

  // The throwing form the stream concept asks for; Beast's reads with an
  // error_code never call it.
  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence&) {
    fuzzing::fail("throwing read_some called");
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

// Collects what would be written to the connection.
class StringSink {
 public:
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    const std::size_t before = out_.size();
    out_.resize(before + asio::buffer_size(buffers));
    asio::buffer_copy(asio::buffer(out_.data() + before, out_.size() - before), buffers);
    return out_.size() - before;
  }
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence&) {
    fuzzing::fail("throwing write_some called");
  }
  std::string take() { return std::exchange(out_, {}); }

 private:
  std::string out_;
};

// What the service decided for one request, to compare between readings.
struct Decision {
  int kind = 0;  // RouteKind, or -1 for a header that could not be read
  unsigned status = 0;
  std::string location;
  std::string img;
  bool keepAlive = false;
  bool operator==(const Decision&) const = default;
};

// Serializes the answer as the session does, reads it back and checks that
// the client would see exactly what the service meant to send.
void writeAndReadBack(const lumaro::Answer& answer, unsigned version, bool keepAlive, bool head) {
  http::response<http::string_body> response(static_cast<http::status>(answer.Status), version);
  for (const auto& [name, value] : answer.Headers) response.set(name, value);
  response.body() = answer.Body;
  response.keep_alive(keepAlive);
  response.prepare_payload();
  StringSink sink;
  beast::error_code ec;
  if (head) {
    http::response<http::empty_body> headers(std::move(response.base()));
    http::write(sink, headers, ec);
  } else {
    http::write(sink, response, ec);
  }
  fuzzing::check(!ec, "answer could not be serialized");

  const std::string wire = sink.take();
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  parser.eager(true);
  parser.put(asio::buffer(wire), ec);
  fuzzing::check(!ec && parser.is_done(), "answer does not read back as one response");
  const auto& back = parser.get();
  fuzzing::check(back.result_int() == answer.Status, "status changed on the wire");
  for (const auto& [name, value] : answer.Headers) {
    fuzzing::check(back.count(name) == 1 && back[name] == value,
                   "header changed on the wire (response splitting)");
  }
  if (!head) fuzzing::check(back.body() == answer.Body, "body changed on the wire");
}

// Reads and answers requests until the connection would close, as the
// session does; returns each request's decision.
std::vector<Decision> serveConnection(std::string_view bytes, std::size_t piece) {
  PieceStream stream(bytes, piece);
  beast::flat_buffer buffer;
  std::array<char, bodySlice> chunk;
  std::vector<Decision> decisions;

  // Every request consumes at least one byte, so this bounds a working loop.
  for (std::size_t round = 0; round <= bytes.size(); ++round) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec == http::error::end_of_stream) return decisions;
    // A broken header ends the connection, with a 400 or quietly. Which of
    // the two can depend on the split: Beast may see a stray CR at once in
    // one buffer, but only as a cut-off message at the end in small pieces.
    if (ec) {
      decisions.push_back({-1, 0, {}, {}, false});
      return decisions;
    }

    auto& request = parser.get();
    const unsigned version = request.version();
    const bool head = request.method() == http::verb::head;
    bool keepAlive = request.keep_alive();
    bool expectPending = version >= 11 && !parser.is_done() &&
                         beast::iequals(request[http::field::expect], "100-continue");
    bool bodyBroken = false;

    // Reads the next slice of the body; a need_buffer stop is not an error.
    auto readSlice = [&]() -> std::size_t {
      auto& body = parser.get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      http::read_some(stream, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      return chunk.size() - parser.get().body().size;
    };

    const lumaro::RouteDecision route =
        lumaro::routeTarget(request.target(), request.method() == http::verb::connect);
    Decision decision{static_cast<int>(route.Kind), 0, route.Location, {}, false};
    lumaro::Answer answer;
    switch (route.Kind) {
      case lumaro::RouteKind::process: {
        // The session sends "100 Continue" before it reads the body.
        expectPending = false;
        lumaro::RequestDecoder decoder;
        while (!decoder.done()) {
          if (parser.is_done()) {
            decoder.finish();
            break;
          }
          const std::size_t got = readSlice();
          if (got > 0) decoder.write(std::string_view(chunk.data(), got));
          if (ec) {
            bodyBroken = true;
            keepAlive = false;
          }
          if (!decoder.done() && (ec || parser.is_done())) decoder.finish();
        }
        const auto decoded = decoder.result();
        if (decoded) decision.img = decoded->Img;
        // The fetch is not part of reading the request; a relay of nothing stands in for it.
        answer = decoded ? lumaro::relayAnswer("", "")
                         : lumaro::errorAnswer(400, lumaro::invalidRequestText);
        break;
      }
      case lumaro::RouteKind::redirect:
        fuzzing::check(!route.Location.empty(), "redirect without a location");
        answer =
            lumaro::redirectAnswer(route.Location, request.method() == http::verb::get || head);
        break;
      case lumaro::RouteKind::notFound:
        answer = lumaro::errorAnswer(404, lumaro::notFoundText);
        break;
      case lumaro::RouteKind::badRequest:
        answer = lumaro::errorAnswer(400, "400 Bad Request");
        keepAlive = false;
        bodyBroken = true;
        break;
    }

    // The rest of the body is read and dropped, within a bound, so that the
    // connection can carry the next request.
    if (!parser.is_done() && !bodyBroken) {
      if (expectPending) {
        keepAlive = false;
      } else {
        std::uint64_t declaredLength = 0;
        if (!parser.chunked()) {
          const std::string_view length = request[http::field::content_length];
          std::from_chars(length.data(), length.data() + length.size(), declaredLength);
        }
        std::size_t drained = 0;
        while (!parser.is_done()) {
          if (declaredLength > maxDrainBytes) {
            keepAlive = false;
            break;
          }
          drained += readSlice();
          if (ec) {
            keepAlive = false;
            bodyBroken = true;
            break;
          }
          if (drained > maxDrainBytes) {
            keepAlive = false;
            break;
          }
        }
      }
    }

    writeAndReadBack(answer, version, keepAlive, head);
    decision.status = answer.Status;
    decision.keepAlive = keepAlive;
    decisions.push_back(std::move(decision));
    if (!keepAlive || bodyBroken || !parser.is_done()) return decisions;
  }
  fuzzing::fail("more requests than bytes on one connection");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<Decision> whole = serveConnection(bytes, bytes.size() + 1);
  const std::vector<Decision> pieces = serveConnection(bytes, size % 7 + 1);
  fuzzing::check(whole == pieces, "decisions depend on how the bytes arrive");
  return 0;
}
