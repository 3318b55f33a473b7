// The service's listener and its accept loop.
#include "lumaro/http/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <limits>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A success code matches neither value, so onAccepted can ask without testing ec first.
bool isDescriptorShortage(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Closes the acceptor first, so that it can be called again after a failed attempt. Each call
// overwrites ec, so the result rests on open, bind and listen, not on the options.
bool tryOpen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack,
             boost::system::error_code& ec) {
  acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  // Skipped after a failed bind, whose error would otherwise be overwritten.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

// failed holds ec by reference, so it reports whichever attempt came last.
Status openAcceptor(tcp::acceptor& acceptor, const std::string& address, unsigned short port) {
  boost::system::error_code ec;
  auto failed = [&] { return Error::wrap("listen", Error(ec.message())); };
  if (address.empty()) {
    if (tryOpen(acceptor, tcp::endpoint(tcp::v6(), port), true, ec)) return Status();
    // A taken port is reported at once; other failures, such as a host without IPv6, fall through
    // to IPv4 alone.
    if (ec == asio::error::address_in_use) return failed();
    if (tryOpen(acceptor, tcp::endpoint(tcp::v4(), port), false, ec)) return Status();
    return failed();
  }
  // Takes numeric addresses only: make_address looks up no host names.
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return Error::wrap("listen", Error("bad address \"" + address + "\": " + ec.message()));
  if (tryOpen(acceptor, tcp::endpoint(ip, port), false, ec)) return Status();
  return failed();
}

}  // namespace

int sheddingThreshold() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  // The result is an int, so a limit beyond its range counts as no threshold.
  if (limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) return 0;
  const auto total = static_cast<std::size_t>(limit.rlim_cur);
  // The smaller value wins, so under a small limit the reserve shrinks in proportion and leaves
  // descriptors for clients.
  const std::size_t reserve =
      std::min(limits::descriptorReserve, total / limits::smallLimitReserveDivisor);
  return static_cast<int>(total - reserve);
}

Listener::Listener(IoShards& shards, int threshold, Serve serve, NeedRoom needRoom)
    : shards_(shards),
      acceptor_(shards.front()->Ioc),
      retryTimer_(shards.front()->Ioc),
      serve_(std::move(serve)),
      needRoom_(std::move(needRoom)),
      admissions_(threshold) {}

Status Listener::open(const std::string& address, unsigned short port) {
  if (Status opened = openAcceptor(acceptor_, address, port); !opened.ok()) return opened;
  port_ = acceptor_.local_endpoint().port();
  return Status();
}

void Listener::start() {
  if (state_ == State::idle) accept();
}

void Listener::resume(const RoundEnd& end) {
  // A round that ends after close() must not start accepting again.
  if (state_ != State::pausedForRound) return;
  admissions_.afterRound(end.Admissions);
  if (end.Accept == AcceptMove::now) return accept();
  acceptLater();
}

void Listener::close() {
  // Set before anything is cancelled: a retry wait that had already completed may still run its
  // handler with success, and accept() then returns at this state.
  state_ = State::closed;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
}

void Listener::accept() {
  if (state_ == State::closed) return;
  state_ = State::accepting;
  IoShard& next = *shards_[nextShard_];
  // The turn moves on when the accept starts, so a failed accept uses one up too. With three
  // shards the order is 0, 1, 2, 0.
  nextShard_ = (nextShard_ + 1) % shards_.size();
  // The new socket belongs to next's io_context, while this handler runs on the first shard's,
  // where the acceptor lives.
  acceptor_.async_accept(next.Ioc, [this, &next](boost::system::error_code ec, tcp::socket socket) {
    onAccepted(next, ec, std::move(socket));
  });
}

void Listener::onAccepted(IoShard& shard, boost::system::error_code ec, tcp::socket socket) {
  // close() cancelled the accept; no member is touched here.
  if (ec == asio::error::operation_aborted) return;
  bool withinReserve = false;
  if (!ec) {
    // The descriptor number must be read before the socket is moved into serve_.
    withinReserve = admissions_.reachesReserve(socket.native_handle());
    // Served even when the listener closed meanwhile: the shard's drain
    // closes it at once, or waits for its answer.
    serve_(std::move(socket), shard);
  }
  if (state_ == State::closed) return;
  // The reserve is for the fetches of the clients already here: no more are
  // accepted until the shedding has made room.
  if (isDescriptorShortage(ec) || withinReserve) return pauseForRound();
  // Other failures wait for the timer, so that an error that persists does not become a busy loop.
  if (ec) return acceptLater();
  accept();
}

void Listener::acceptLater() {
  state_ = State::pausedForRetry;
  retryTimer_.expires_after(limits::acceptRetryDelay);
  retryTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) accept();
  });
}

void Listener::pauseForRound() {
  // The state comes first, so that a resume() made from within needRoom_ would find pausedForRound
  // and not be ignored.
  state_ = State::pausedForRound;
  needRoom_();
}

}  // namespace lumaro
