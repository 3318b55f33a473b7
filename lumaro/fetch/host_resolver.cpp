// Upstream host names to addresses for one io_context, without blocking it.
#include "lumaro/fetch/host_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
using Endpoints = HostResolver::Endpoints;

Error unresolvable(const std::string& host) { return Error("Could not resolve host: " + host); }

std::optional<unsigned short> portNumber(const std::string& port) {
  unsigned value = 0;
  const char* end = port.data() + port.size();
  auto [stop, error] = std::from_chars(port.data(), end, value);
  if (port.empty() || error != std::errc() || stop != end || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// The address a literal host names, or none for a name. An IPv6 literal
// comes in its brackets, and its inside must be an address and nothing else.
std::optional<asio::ip::address> literalAddress(const std::string& host) {
  boost::system::error_code error;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    asio::ip::address_v6 v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), error);
    if (error || v6.scope_id() != 0) return std::nullopt;
    return asio::ip::address(v6);
  }
  asio::ip::address_v4 v4 = asio::ip::make_address_v4(host, error);
  if (error) return std::nullopt;
  return asio::ip::address(v4);
}

std::optional<asio::ip::address> addressOfInfo(const addrinfo* info) {
  if (info->ai_family == AF_INET && info->ai_addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
    return asio::ip::address(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
  }
  if (info->ai_family == AF_INET6 && info->ai_addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(info->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    return asio::ip::address(asio::ip::address_v6(bytes, in6->sin6_scope_id));
  }
  return std::nullopt;
}

}  // namespace

Result<Endpoints> lookUpWithSystem(const std::string& host, unsigned short port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return unresolvable(host);
  Endpoints endpoints;
  try {
    for (const addrinfo* info = found; info != nullptr; info = info->ai_next) {
      if (std::optional<asio::ip::address> address = addressOfInfo(info)) {
        endpoints.emplace_back(*address, port);
      }
    }
  } catch (const std::exception&) {
    endpoints.clear();
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return unresolvable(host);
  return endpoints;
}

// Where lookup threads leave their answers. Owner is the resolver while it
// lives; the destructor clears it, so a thread that finishes later posts
// nothing, and an answer already posted finds nobody.
struct HostResolver::Inbox {
  explicit Inbox(HostResolver* resolver) : owner(resolver) {}
  std::mutex mutex;
  HostResolver* owner;  // guarded by mutex; null once the resolver is gone

  HostResolver* current() {
    std::lock_guard lock(mutex);
    return owner;
  }
};

HostResolver::HostResolver(asio::io_context& ioc)
    : HostResolver(ioc, limits::resolvedHostLifetime, &lookUpWithSystem) {}

HostResolver::HostResolver(asio::io_context& ioc, std::chrono::milliseconds lifetime,
                           SystemLookup lookup)
    : ioc_(ioc),
      lifetime_(lifetime),
      lookup_(std::move(lookup)),
      inbox_(std::make_shared<Inbox>(this)) {}

HostResolver::~HostResolver() {
  std::lock_guard lock(inbox_->mutex);
  inbox_->owner = nullptr;
}

void HostResolver::resolve(const std::string& host, const std::string& port, Done done) {
  const std::optional<unsigned short> number = portNumber(port);
  if (!number) return deliver(std::move(done), Error("invalid port: " + port));
  if (host.starts_with('[')) {
    std::optional<asio::ip::address> v6 = literalAddress(host);
    if (!v6) return deliver(std::move(done), unresolvable(host));
    return deliver(std::move(done), Endpoints{{*v6, *number}});
  }
  if (std::optional<asio::ip::address> v4 = literalAddress(host)) {
    return deliver(std::move(done), Endpoints{{*v4, *number}});
  }
  std::string key = host + ":" + port;
  if (auto known = cache_.find(key); known != cache_.end()) {
    if (std::chrono::steady_clock::now() < known->second.Expires) {
      return deliver(std::move(done), known->second.Addresses);
    }
    cache_.erase(known);
  }
  auto [entry, added] = looking_.try_emplace(key);
  entry->second.Waiters.push_back(std::move(done));
  if (!added) return;
  entry->second.Host = host;
  entry->second.Port = *number;
  if (running_ < limits::maxHostLookupsInFlight) {
    startLookup(key);
  } else {
    queued_.push_back(std::move(key));
  }
}

void HostResolver::forget(const std::string& host, const std::string& port) {
  cache_.erase(host + ":" + port);
}

void HostResolver::forgetAll() { cache_.clear(); }

// Runs the lookup of key on a thread of its own, which posts its answer to
// ioc while the resolver lives.
void HostResolver::startLookup(const std::string& key) {
  const Looking& looking = looking_.at(key);
  ++running_;
  auto finish = [inbox = inbox_, &ioc = ioc_, key](Result<Endpoints> answer) {
    std::lock_guard lock(inbox->mutex);
    if (inbox->owner == nullptr) return;
    asio::post(ioc, [inbox, key, answer = std::move(answer)]() mutable {
      if (HostResolver* owner = inbox->current()) owner->answered(key, std::move(answer));
    });
  };
  try {
    std::thread([lookup = lookup_, host = looking.Host, port = looking.Port, finish] {
      finish(lookup(host, port));
    }).detach();
  } catch (const std::exception&) {
    // No thread to be had: the name fails now, and is looked up afresh next time.
    finish(unresolvable(looking.Host));
  }
}

void HostResolver::startNextQueued() {
  while (running_ < limits::maxHostLookupsInFlight && !queued_.empty()) {
    std::string key = std::move(queued_.front());
    queued_.pop_front();
    startLookup(key);
  }
}

void HostResolver::answered(const std::string& key, Result<Endpoints> answer) {
  --running_;
  auto found = looking_.find(key);
  std::vector<Done> waiters = std::move(found->second.Waiters);
  looking_.erase(found);
  if (answer.ok()) keep(key, *answer);
  startNextQueued();
  std::shared_ptr<Inbox> inbox = inbox_;
  for (Done& done : waiters) {
    done(answer);
    // A done may have destroyed the resolver; the rest are dropped with it.
    if (inbox->current() == nullptr) return;
  }
}

// Keeps addresses for key; when every place is taken, the expired go first,
// then the one nearest its end.
void HostResolver::keep(const std::string& key, const Endpoints& addresses) {
  const auto now = std::chrono::steady_clock::now();
  if (cache_.size() >= limits::maxResolvedHosts && !cache_.contains(key)) {
    std::erase_if(cache_, [now](const auto& entry) { return entry.second.Expires <= now; });
  }
  if (cache_.size() >= limits::maxResolvedHosts && !cache_.contains(key)) {
    cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.Expires < b.second.Expires;
    }));
  }
  cache_.insert_or_assign(key, Known{addresses, now + lifetime_});
}

// Hands an answer known at once to done on a later turn of ioc, so that done
// never runs inside resolve(); dropped should the resolver go first.
void HostResolver::deliver(Done done, Result<Endpoints> answer) {
  asio::post(ioc_, [inbox = inbox_, done = std::move(done), answer = std::move(answer)]() mutable {
    if (inbox->current() != nullptr) done(std::move(answer));
  });
}

}  // namespace lumaro
