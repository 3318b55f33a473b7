// Starts and stops the whole service in-process.
//
// Each I/O thread runs an io_context of its own with its own client shard, so
// a request's socket, its fetch and its answer stay on one thread and never
// wait for a lock; accepted connections are dealt to the threads in turn.
// Conversions run on a separate pool so that they never stall I/O.
//
// A graceful stop starts on the first shard, which owns the listener and the
// signals: it closes the listener, then posts the drain to every shard, whose
// registry of connections reports back to the first shard once it is empty.
//
// Shedding works the same way. When an accept fails for want of descriptors,
// or succeeds with a descriptor within the reserve below the limit, the first
// shard asks every shard what it holds that could give one back (fetches
// whose clients have left, idle connections, fetches whose upstream is
// silent, each with its age), decides with planShedding what goes, and tells
// each shard its part; each does it on its own thread. A flood of fetches
// held by silent upstreams is thus cut before the clients that come and go
// between them, and nothing just accepted goes first. One round runs at a
// time, and accepting resumes when it is over, counted from then on against
// the descriptors left free (admissionsAfterShedding).
#include "lumaro/http/server.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "lumaro/cpu_count.h"
#include "lumaro/fetch/fetcher.h"
#include "lumaro/http/connection_gauges.h"
#include "lumaro/http/session.h"
#include "lumaro/http/shed_plan.h"
#include "lumaro/limits.h"
#include "lumaro/memory_limit.h"
#include "lumaro/observe/admin_server.h"
#include "lumaro/observe/metrics.h"
#include "lumaro/observe/request_observer.h"
#include "lumaro/observe/server_observation.h"
#include "lumaro/thread_setup.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// After a failed accept that shedding could not help (no connection was idle,
// or the error is another), the listener pauses this long instead of
// spinning.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(50);
// Idle upstream connections kept for reuse, across all shards together.
constexpr long maxIdleConnections = 100;

bool isDescriptorShortage(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// The lowest descriptor number at which an accepted socket starts the
// shedding, or 0 for none. Accept hands out the lowest free number, so a
// socket numbered n means that at least n descriptors are in use. With a
// small limit the reserve is a quarter of it, lest idle clients be shed long
// before the table is full.
int sheddingThreshold() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  if (limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) return 0;
  const auto total = static_cast<std::size_t>(limit.rlim_cur);
  return static_cast<int>(total - std::min(limits::descriptorReserve, total / 4));
}

// The CPUs the process may use, not the host's: in a container of two CPUs
// on a large host, one thread per host core would only contend.
unsigned orUsableCpus(unsigned wanted) { return wanted != 0 ? wanted : usableCpuCount(); }

// The descriptors this process has open, or none when they cannot be
// counted (listing them takes one more, which may be the one lacking).
std::optional<std::size_t> openDescriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(listing);
  return count > 0 ? count - 1 : 0;  // the listing's own
}

Status openAcceptor(tcp::acceptor& acceptor, const std::string& address, unsigned short port) {
  boost::system::error_code ec;
  auto tryOpen = [&](const tcp::endpoint& endpoint, bool dualStack) {
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  // The cause alone is wrapped, so that a caller can say it in words of its own.
  auto failed = [&] { return Error::wrap("listen", Error(ec.message())); };
  if (address.empty()) {
    if (tryOpen(tcp::endpoint(tcp::v6(), port), true)) return Status();
    if (ec == asio::error::address_in_use) return failed();
    if (tryOpen(tcp::endpoint(tcp::v4(), port), false)) return Status();
    return failed();
  }
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return Error::wrap("listen", Error("bad address \"" + address + "\": " + ec.message()));
  if (tryOpen(tcp::endpoint(ip, port), false)) return Status();
  return failed();
}

// One I/O thread with its io_context, its client shard and its connections.
struct IoShard {
  IoShard(long idleConnections, std::shared_ptr<MemoryBudget> sharedBudget,
          const FetchSettings& fetching, LogSink* log, LogLevel level, std::size_t index)
      : budget(sharedBudget),
        observer(metrics, log, level, index),
        ioc(1),
        work(ioc.get_executor()),
        fetcher(ioc, readProxyEnv([](const char* name) { return std::getenv(name); }),
                idleConnections, std::move(sharedBudget), fetching) {}

  // Outlives the io_context: a connection that is still open when it goes
  // gives its read buffer back to the budget as it ends.
  std::shared_ptr<MemoryBudget> budget;
  // Outlives the io_context, whose destruction ends the connections that are
  // still open.
  SessionRegistry registry;
  // Outlive the connections, which count into them.
  ShardMetrics metrics;
  RequestObserver observer;
  // It must outlive the client shard and every socket on it.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  Fetcher fetcher;
  asio::steady_timer gaugeTimer{ioc};  // publishes the registry's counts to metrics
  std::thread thread;
};

class Server : public RunningServer {
 public:
  explicit Server(const ServerOptions& options)
      : log_(makeLogSink(options.Log, options.LogTo, orUsableCpus(options.IoThreads))),
        options_(options),
        budget_(options.Budget ? options.Budget
                               : std::make_shared<MemoryBudget>(defaultMemoryBudgetBytes())),
        converters_(orUsableCpus(options.ConversionThreads)),
        drainBound_(options.DrainBound),
        deadlines_(options.Deadlines),
        sheddingThreshold_(sheddingThreshold()) {
    unsigned count = orUsableCpus(options.IoThreads);
    long idlePerShard = std::max(1L, maxIdleConnections / static_cast<long>(count));
    for (unsigned i = 0; i < count; ++i) {
      shards_.push_back(std::make_unique<IoShard>(idlePerShard, budget_, options.Fetching,
                                                  log_.get(), options.Log, i));
    }
    asio::io_context& first = shards_.front()->ioc;
    acceptor_.emplace(first);
    retryTimer_.emplace(first);
    shedTimer_.emplace(first);
    drainTimer_.emplace(first);
    // Before the listener opens: a signal that arrives once the port accepts
    // must already find its handler.
    if (options.StopOnSignals) signals_.emplace(first, SIGTERM, SIGINT);
  }

  ~Server() override { stop(); }

  Status listen(const std::string& address, unsigned short port) {
    if (Status opened = openAcceptor(*acceptor_, address, port); !opened.ok()) return opened;
    port_ = acceptor_->local_endpoint().port();
    if (options_.AdminListen) {
      auto admin = AdminServer::start(*options_.AdminListen, {[this] { return metricsText(); },
                                                              [this] { return ready_.load(); }});
      if (!admin) return admin.error();
      admin_ = std::move(admin.value());
    }
    for (auto& shard : shards_) {
      publishConnectionGauges(shard->registry, shard->metrics, shard->gaugeTimer);
    }
    if (log_) log_->post(startLine(startFacts(address)));
    accept();
    if (signals_) awaitSignal();
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      shards_[i]->thread = std::thread([&ioc = shards_[i]->ioc, i] {
        nameThisThread("lumaro-io-" + std::to_string(i));
        runCatching(ioc);
      });
    }
    return Status();
  }

  unsigned short port() const override { return port_; }
  unsigned short adminPort() const override { return admin_ ? admin_->port() : 0; }

  StopOutcome wait() override {
    for (auto& shard : shards_) {
      if (shard->thread.joinable()) shard->thread.join();
    }
    // A program may end at once after this: the stop line must be out.
    if (log_) log_->flush(std::chrono::seconds(1));
    return drained_ ? StopOutcome::drained : StopOutcome::cutShort;
  }

  void stopGracefully() override {
    if (stopped_) return;
    asio::post(shards_.front()->ioc, [this] { beginDrain(); });
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    if (admin_) admin_->stop();
    for (auto& shard : shards_) shard->ioc.stop();
    wait();
    converters_.stop();
    for (auto& shard : shards_) shard->registry.tearDown();
    // Nothing runs any more: tear down in an order where every socket and
    // handle goes before the io_context it belongs to.
    drainTimer_.reset();
    retryTimer_.reset();
    shedTimer_.reset();
    acceptor_.reset();
  }

 private:
  // From here on everything runs on the first shard.

  void awaitSignal() {
    signals_->async_wait([this](boost::system::error_code ec, int) {
      if (ec) return;
      if (draining_) return cutShort();
      beginDrain();
      awaitSignal();
    });
  }

  void beginDrain() {
    if (draining_) return;
    draining_ = true;
    // Balancers that watch /readyz take the instance out before its
    // listener closes.
    ready_.store(false);
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    retryTimer_->cancel();
    shedTimer_->cancel();
    drainTimer_->expires_after(drainBound_);
    drainTimer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) cutShort();
    });
    shardsBusy_ = shards_.size();
    for (auto& shard : shards_) {
      asio::post(shard->ioc, [this, &registry = shard->registry] {
        registry.drain([this] {
          asio::post(shards_.front()->ioc, [this] {
            if (--shardsBusy_ == 0) finishStopping(true);
          });
        });
      });
    }
  }

  void cutShort() { finishStopping(false); }

  void finishStopping(bool drained) {
    if (finished_) return;
    finished_ = true;
    drained_ = drained;
    if (log_) log_->post(stopLine(drained, inFlight()));
    drainTimer_->cancel();
    if (signals_) signals_->cancel();
    for (auto& shard : shards_) shard->ioc.stop();
  }

  void accept() {
    IoShard& next = *shards_[nextShard_];
    nextShard_ = (nextShard_ + 1) % shards_.size();
    if (draining_) return;
    acceptor_->async_accept(
        next.ioc, [this, &next](boost::system::error_code ec, tcp::socket socket) {
          if (ec == asio::error::operation_aborted) return;
          if (isDescriptorShortage(ec)) return shed(true);
          if (ec) return acceptLater();
          const bool withinReserve = sheddingThreshold_ != 0 &&
                                     (socket.native_handle() >= sheddingThreshold_ || !admitOne());
          startSession(std::move(socket), {next.fetcher, next.registry, converters_, *budget_,
                                           deadlines_, &next.observer});
          // The reserve is for the fetches of the clients already here: no
          // more are accepted until the shedding has made room.
          if (withinReserve) return shed(true);
          accept();
        });
  }

  void acceptLater() {
    retryTimer_->expires_after(acceptRetryDelay);
    retryTimer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) accept();
    });
  }

  // Runs work(shard, index) on every shard's own thread; then, back on this
  // one, done(). What work writes to its own slot of a member is visible to
  // done: each shard's answer is posted after it.
  template <typename Work, typename Done>
  void onEveryShard(Work work, Done done) {
    shardsToHear_ = shards_.size();
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      asio::post(shards_[i]->ioc, [this, &shard = *shards_[i], i, work, done] {
        work(shard, i);
        asio::post(shards_.front()->ioc, [this, done] {
          if (--shardsToHear_ == 0) done();
        });
      });
    }
  }

  // Frees descriptors; acceptWaits when the last accept failed for want of
  // them and accepting resumes once this is over.
  void shed(bool acceptWaits) {
    if (acceptWaits) acceptWaiting_ = true;
    if (shedding_) return;
    shedding_ = true;
    const auto due = lastRound_ + limits::shedRoundInterval;
    if (ShedClock::now() >= due) return surveyShards();
    shedTimer_->expires_at(due);
    shedTimer_->async_wait([this](boost::system::error_code ec) {
      if (ec) {
        shedding_ = false;
        return;
      }
      surveyShards();
    });
  }

  void surveyShards() {
    lastRound_ = ShedClock::now();
    surveys_.assign(shards_.size(), ShedSurvey{});
    onEveryShard(
        [this](IoShard& shard, std::size_t i) {
          surveys_[i] = {shard.registry.abandonable(), shard.registry.idleSince(limits::shedBatch),
                         shard.fetcher.silentSince(limits::shedBatch)};
        },
        [this] { orderShedding(); });
  }

  void orderShedding() {
    const ShedClock::time_point now = ShedClock::now();
    orders_ = planShedding(surveys_, limits::shedBatch, now, limits::shedSpareAge);
    // Whatever became busy or heard from since the survey stays.
    const ShedClock::time_point cutoff = now - limits::shedSpareAge;
    onEveryShard(
        [this, cutoff](IoShard& shard, std::size_t i) {
          const ShedOrder& order = orders_[i];
          bump(shard.metrics.FetchesAbandoned, shard.registry.abandonDeparted(order.Abandon));
          bump(shard.metrics.ConnectionsShed, shard.registry.closeIdle(order.CloseIdle, cutoff));
          bump(shard.metrics.ConnectionsShed,
               shard.fetcher.cancelSilent(order.CancelSilent, cutoff));
        },
        [this] { endShed(); });
  }

  // Accepting resumes at once when the descriptors counted now leave room
  // for a client; otherwise (an abandoned fetch frees its descriptor only
  // when it ends) it waits a moment before it tries again.
  void endShed() {
    shedding_ = false;
    const std::optional<std::size_t> inUse = openDescriptors();
    admissions_ =
        inUse ? admissionsAfterShedding(*inUse, static_cast<std::size_t>(sheddingThreshold_)) : 0;
    if (!acceptWaiting_) return;
    acceptWaiting_ = false;
    if (*admissions_ > 0) return accept();
    acceptLater();
  }

  // Once a round has run, accepts are counted against what it left free;
  // false when none is left and the next round must look again.
  bool admitOne() {
    if (!admissions_) return true;
    if (*admissions_ == 0) return false;
    --*admissions_;
    return true;
  }

  std::string metricsText() const {
    std::vector<const ShardMetrics*> shards;
    for (const auto& shard : shards_) shards.push_back(&shard->metrics);
    return renderMetrics(shards, scrapeGauges(*budget_, log_.get()));
  }

  StartFacts startFacts(const std::string& address) const {
    std::optional<ListenAddress> admin = options_.AdminListen;
    if (admin) admin->Port = admin_->port();
    return {ListenAddress{address, port_},
            admin,
            shards_.size(),
            orUsableCpus(options_.ConversionThreads),
            budget_->total(),
            options_.Budget != nullptr,
            options_.Log,
            options_.Fetching,
            drainBound_};
  }

  std::int64_t inFlight() const {
    std::int64_t count = 0;
    for (const auto& shard : shards_)
      count += shard->metrics.InFlight.load(std::memory_order_relaxed);
    return count;
  }

  // Outlives the shards, whose connections post to it.
  std::unique_ptr<LogSink> log_;
  ServerOptions options_;
  // Declared first so that they are destroyed last.
  std::vector<std::unique_ptr<IoShard>> shards_;
  std::atomic<bool> ready_{true};  // read by /readyz
  // Stopped before the shards go: its scrapes read them.
  std::unique_ptr<AdminServer> admin_;
  // Kept until the very end: a signal during the teardown after a drain must
  // still be caught rather than end the process with a status of its own.
  std::optional<asio::signal_set> signals_;
  // Outlives the conversion threads, whose tasks hold its leases.
  std::shared_ptr<MemoryBudget> budget_;
  ConversionThreads converters_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retryTimer_;
  std::optional<asio::steady_timer> shedTimer_;  // the next round, when it must wait
  std::optional<asio::steady_timer> drainTimer_;
  std::chrono::milliseconds drainBound_;
  ClientDeadlines deadlines_;
  int sheddingThreshold_;  // see sheddingThreshold()
  std::size_t nextShard_ = 0;
  // The shedding round, on the first shard.
  bool shedding_ = false;
  bool acceptWaiting_ = false;
  std::size_t shardsToHear_ = 0;
  // Each shard's slot is written on that shard, read here once all answered.
  std::vector<ShedSurvey> surveys_;
  std::vector<ShedOrder> orders_;
  ShedClock::time_point lastRound_{};  // when the last round began
  // Accepts left before the next round; empty until the first one.
  std::optional<std::size_t> admissions_;
  bool draining_ = false;
  bool finished_ = false;
  std::size_t shardsBusy_ = 0;  // of the drain
  // Written on the first shard before the threads end; read after joining them.
  bool drained_ = false;
  unsigned short port_ = 0;
  // Used by the thread that owns the RunningServer.
  bool stopped_ = false;
};

}  // namespace

void runCatching(asio::io_context& ioc) {
  // A handler that throws (memory running out, say) has already lost its own
  // connection or transfer; the thread goes on serving all the others.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
    }
  }
}

Result<std::unique_ptr<RunningServer>> startServer(const std::string& address, unsigned short port,
                                                   ServerOptions options) {
  auto server = std::make_unique<Server>(options);
  if (Status listening = server->listen(address, port); !listening.ok()) return listening.error();
  return std::unique_ptr<RunningServer>(std::move(server));
}

}  // namespace lumaro
