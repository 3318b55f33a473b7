// What one request on a connection has said, from its head to its answer.
#pragma once

#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>

#include "lumaro/http/head_verdict.h"

namespace lumaro {

// Reset for every request; what decides how its answer is written and
// whether the connection carries the next one.
struct RequestExchange {
  unsigned Version = 11;  // until a request line says otherwise
  bool KeepAlive = false;
  bool HeadOnly = false;             // HEAD: the answer goes without its body
  bool AwaitsContinue = false;       // the client waits for "100 Continue"
  bool BodyBroken = false;           // the body broke off or was badly framed
  std::uint64_t DeclaredLength = 0;  // Content-Length, 0 when chunked or absent
  std::size_t Drained = 0;           // body bytes read and dropped after the answer

  // The exchange as a request's head and its verdict begin it.
  static RequestExchange begunBy(const HeadFacts& facts, const HeadVerdict& verdict) {
    RequestExchange exchange;
    exchange.Version = facts.Version;
    exchange.HeadOnly = facts.Method == boost::beast::http::verb::head;
    exchange.KeepAlive = verdict.KeepAlive;
    exchange.DeclaredLength = verdict.DeclaredLength;
    exchange.AwaitsContinue = verdict.AwaitsContinue;
    return exchange;
  }
};

}  // namespace lumaro
