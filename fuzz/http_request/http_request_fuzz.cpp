// Fuzz target for the reading of client requests: bytes as they would come
// from a connection, served by the service's own session code over Beast's
// in-memory stream, with a fetch that echoes the URL it is asked for.
//
// The same bytes are served twice, in one piece and in small pieces; what the
// service answers must not depend on how the bytes arrive, and what it sends
// must read back as a well-formed sequence of responses.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lumaro/fetch/fetch.h"
#include "lumaro/http/http_session.h"
#include "lumaro/memory_budget.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view echoType = "application/x-echo";

// Answers every GET with the URL, hex-encoded so that the answer never
// carries the WebP marker and no conversion starts.
class EchoFetch : public lumaro::Fetch {
 public:
  void get(std::string url, Callback done, lumaro::AbandonSignal) override {
    lumaro::FetchOutcome outcome;
    outcome.StatusCode = 200;
    outcome.ContentType = echoType;
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char c : url) {
      outcome.Body += digits[c >> 4];
      outcome.Body += digits[c & 15];
    }
    done(std::move(outcome));
  }
};

// Serves bytes as one connection that the client then half-closes, with at
// most piece bytes handed to each read; returns all the session wrote.
std::string serve(std::string_view bytes, std::size_t piece) {
  static lumaro::ConversionThreads converters(1);  // never used: no answer is WebP
  static lumaro::MemoryBudget budget(std::uint64_t{1} << 30);
  EchoFetch fetch;
  lumaro::SessionRegistry registry;
  asio::io_context ioc;
  beast::test::stream serverSide(ioc);
  beast::test::stream client(ioc);
  serverSide.connect(client);
  serverSide.read_size(piece);
  serverSide.append(bytes);
  client.close();
  lumaro::startSessionOn(std::move(serverSide), {fetch, registry, converters, budget});
  ioc.run();
  return std::string(client.str());
}

// One answer as the client reads it.
struct ReadAnswer {
  std::size_t begin = 0;  // where it starts and ends in the output
  std::size_t end = 0;
  unsigned status = 0;
  std::string body;
};

// The answer that starts at offset. A HEAD answer announces a body that it
// does not carry, so it is told apart by what follows: the next answer, or
// the end of the output.
ReadAnswer readAnswer(std::string_view out, std::size_t offset) {
  const std::string_view rest = out.substr(offset);
  for (bool head : {false, true}) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.eager(true);
    parser.body_limit(boost::none);
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    if (ec || !parser.is_done()) continue;
    const std::string_view after = rest.substr(used);
    if (!after.empty() && !after.starts_with("HTTP/1.")) continue;
    const auto& answer = parser.get();
    if (answer[http::field::content_type] == echoType) {
      for (char c : answer.body()) {
        fuzzing::check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "echoed URL changed");
      }
    }
    return {offset, offset + used, answer.result_int(), answer.body()};
  }
  fuzzing::fail("the output does not read back as a sequence of answers");
}

// Everything out holds, up to a final "400 Bad Request". A broken header
// ends the connection with that answer or quietly, and which of the two can
// depend on the split: Beast may see a stray CR at once in one buffer, but
// only as a cut-off message at the end in small pieces.
std::string_view readAll(std::string_view out) {
  ReadAnswer last;
  for (std::size_t at = 0; at < out.size(); at = last.end) {
    last = readAnswer(out, at);
    fuzzing::check(last.end > at, "an answer of no bytes");
  }
  if (last.status == 400 && last.body == "400 Bad Request") return out.substr(0, last.begin);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string whole = serve(bytes, bytes.size() + 1);
  const std::string pieces = serve(bytes, size % 7 + 1);
  fuzzing::check(readAll(whole) == readAll(pieces), "answers depend on how the bytes arrive");
  return 0;
}
