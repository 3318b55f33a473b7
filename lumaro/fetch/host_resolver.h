// Upstream host names to addresses for one io_context, without blocking it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumaro/result.h"

namespace lumaro {

// Resolves upstream host names for one io_context without blocking its
// thread, as libcurl's threaded resolver does: each name goes through the
// system resolver (getaddrinfo, so /etc/hosts and nsswitch hold) on a thread
// of its own, and the answer comes back to the io_context's thread.
//
// A name (its key: host and port) is in one of three states:
//
//   unknown   no answer kept, no lookup of it queued or running.
//   looking   a lookup is queued or running; every resolve() of the name
//             meanwhile waits for that one answer (waiters_).
//   known     its addresses are kept (cache_) until their lifetime ends,
//             and then it is unknown again; forget() makes it unknown at once.
//
// Invariants: at most one lookup per name is queued or running; at most
// limits::maxHostLookupsInFlight run at once, the rest wait in order
// (queued_); at most limits::maxResolvedHosts names are known. A failed
// lookup is not kept: the next resolve() of the name looks again.
//
// Not thread-safe: every call on ioc's thread. The lookup threads reach the
// resolver only through its Inbox, which the destructor closes.
class HostResolver {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  using Done = std::function<void(Result<Endpoints>)>;
  // The blocking lookup of a name, run on a lookup thread: its addresses
  // with port, or an error. Tests stand in a fake for getaddrinfo here.
  using SystemLookup =
      std::function<Result<Endpoints>(const std::string& host, unsigned short port)>;

  // Keeps answers for limits::resolvedHostLifetime, looked up by getaddrinfo.
  explicit HostResolver(boost::asio::io_context& ioc);
  HostResolver(boost::asio::io_context& ioc, std::chrono::milliseconds lifetime,
               SystemLookup lookup);
  // Pending lookups' done are dropped uncalled; a lookup thread still in
  // getaddrinfo finishes on its own and finds nobody to tell.
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // host as RequestUrl::Host gives it (a name, an IPv4 literal, or an IPv6
  // literal in brackets); port numeric text ("080" is port 80). done runs
  // once on ioc's thread, never inside resolve(). Literals need no lookup;
  // a name's addresses are in the order getaddrinfo gives them. A failure's
  // text is "Could not resolve host: " + host, libcurl's own, which logs and
  // tests already show; a port that is not a number up to 65535 gives
  // "invalid port: " + port.
  void resolve(const std::string& host, const std::string& port, Done done);
  // Makes the name unknown: after a connect to every one of its addresses
  // failed, the caller may want a fresh answer.
  void forget(const std::string& host, const std::string& port);
  // Makes every name unknown.
  void forgetAll();
  // Names known now (expired ones included until they are next looked at).
  std::size_t knownCount() const { return cache_.size(); }

 private:
  struct Inbox;
  struct Known {
    Endpoints Addresses;
    std::chrono::steady_clock::time_point Expires;
  };

  void startLookup(const std::string& key);
  void startNextQueued();
  void answered(const std::string& key, Result<Endpoints> answer);
  void keep(const std::string& key, const Endpoints& addresses);
  void deliver(Done done, Result<Endpoints> answer);

  boost::asio::io_context& ioc_;
  std::chrono::milliseconds lifetime_;
  SystemLookup lookup_;
  std::shared_ptr<Inbox> inbox_;
  std::unordered_map<std::string, Known> cache_;
  // Per name being looked up: who waits for it, and what to look up.
  struct Looking {
    std::string Host;
    unsigned short Port = 0;
    std::vector<Done> Waiters;
  };
  std::unordered_map<std::string, Looking> looking_;
  std::deque<std::string> queued_;
  std::size_t running_ = 0;
};

// The system resolver's answer for host: getaddrinfo, IPv4 and IPv6.
Result<HostResolver::Endpoints> lookUpWithSystem(const std::string& host, unsigned short port);

}  // namespace lumaro
