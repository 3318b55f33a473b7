// Starts and stops the whole service in-process.
//
// Each I/O thread runs an io_context of its own with its own client shard
// (io_shard.h), so a request's socket, its fetch and its answer stay on one
// thread and never wait for a lock; the listener (listener.h) deals accepted
// connections to the threads in turn. Conversions run on a separate pool so
// that they never stall I/O.
//
// A graceful stop starts on the first shard, which owns the listener and the
// signals: it closes the listener, then posts the drain to every shard, whose
// registry of connections reports back to the first shard once it is empty
// (drain.h).
//
// Shedding works the same way. When an accept fails for want of descriptors,
// or succeeds with a descriptor within the reserve below the limit, the
// listener pauses and asks for a round (shed_round.h): the first shard asks
// every shard what it holds that could give one back (fetches whose clients
// have left, idle connections, fetches whose upstream is silent, each with
// its age), decides with planShedding what goes, and tells each shard its
// part; each does it on its own thread. A flood of fetches held by silent
// upstreams is thus cut before the clients that come and go between them,
// and nothing just accepted goes first. The round's end says whether
// accepting resumes now or later, counted from then on against the
// descriptors left free (admissionsAfterShedding); this file only passes it
// to the listener.
#include "lumaro/http/server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "lumaro/cpu_count.h"
#include "lumaro/http/connection_gauges.h"
#include "lumaro/http/drain.h"
#include "lumaro/http/io_shard.h"
#include "lumaro/http/listener.h"
#include "lumaro/http/session.h"
#include "lumaro/http/shed_round.h"
#include "lumaro/limits.h"
#include "lumaro/memory_limit.h"
#include "lumaro/observe/admin_server.h"
#include "lumaro/observe/metrics.h"
#include "lumaro/observe/server_observation.h"
#include "lumaro/thread_setup.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The CPUs the process may use, not the host's: in a container of two CPUs
// on a large host, one thread per host core would only contend.
unsigned orUsableCpus(unsigned wanted) { return wanted != 0 ? wanted : usableCpuCount(); }

class Server : public RunningServer {
 public:
  explicit Server(const ServerOptions& options);
  ~Server() override { stop(); }

  Status listen(const std::string& address, unsigned short port);
  unsigned short port() const override { return port_; }
  unsigned short adminPort() const override { return admin_ ? admin_->port() : 0; }
  StopOutcome wait() override;
  void stopGracefully() override;
  void stop() override;

 private:
  void startThreads();
  // These run on the first shard's thread, which owns the listener, the
  // rounds, the drain and the signals.
  void serve(tcp::socket socket, IoShard& shard);
  void shedForListener();
  void awaitSignal();
  void closeForDrain();
  void finishStopping(bool drained);

  // What /metrics, the start line and the stop line tell.
  std::string metricsText() const;
  StartFacts startFacts(const std::string& address) const;
  std::int64_t inFlight() const;

  // Outlives the shards, whose connections post to it.
  std::unique_ptr<LogSink> log_;
  ServerOptions options_;
  // Declared first so that they are destroyed last.
  IoShards shards_;
  std::atomic<bool> ready_{true};  // read by /readyz
  // Stopped before the shards go: its scrapes read them.
  std::unique_ptr<AdminServer> admin_;
  // Kept until the very end: a signal during the teardown after a drain must
  // still be caught rather than end the process with a status of its own.
  std::optional<asio::signal_set> signals_;
  // Outlives the conversion threads, whose tasks hold its leases.
  std::shared_ptr<MemoryBudget> budget_;
  ConversionThreads converters_;
  ClientDeadlines deadlines_;
  // Their sockets and timers are on the first shard, so they go before it.
  std::optional<Listener> listener_;
  std::optional<ShedRound> shedRound_;
  std::optional<Drain> drain_;
  unsigned short port_ = 0;
  // Used by the thread that owns the RunningServer, apart from the drain:
  // once set, the io_contexts are stopped and nothing may be posted to them.
  bool stopped_ = false;
};

Server::Server(const ServerOptions& options)
    : log_(makeLogSink(options.Log, options.LogTo, orUsableCpus(options.IoThreads))),
      options_(options),
      budget_(options.Budget ? options.Budget
                             : std::make_shared<MemoryBudget>(defaultMemoryBudgetBytes())),
      converters_(orUsableCpus(options.ConversionThreads)),
      deadlines_(options.Deadlines) {
  shards_ = makeShards(orUsableCpus(options.IoThreads), budget_, options.Fetching, log_.get(),
                       options.Log);
  const int threshold = sheddingThreshold();
  listener_.emplace(
      shards_, threshold,
      [this](tcp::socket socket, IoShard& shard) { serve(std::move(socket), shard); },
      [this] { shedForListener(); });
  shedRound_.emplace(shards_, threshold);
  drain_.emplace(
      shards_, options.DrainBound, [this] { closeForDrain(); },
      [this](bool drained) { finishStopping(drained); });
  // Before the listener opens: a signal that arrives once the port accepts
  // must already find its handler.
  if (options.StopOnSignals) signals_.emplace(shards_.front()->Ioc, SIGTERM, SIGINT);
}

Status Server::listen(const std::string& address, unsigned short port) {
  if (Status opened = listener_->open(address, port); !opened.ok()) return opened;
  port_ = listener_->port();
  if (options_.AdminListen) {
    auto admin = AdminServer::start(*options_.AdminListen, {[this] { return metricsText(); },
                                                            [this] { return ready_.load(); }});
    if (!admin) return admin.error();
    admin_ = std::move(admin.value());
  }
  for (auto& shard : shards_) {
    publishConnectionGauges(shard->Registry, shard->Metrics, shard->GaugeTimer);
    shard->Sweep.start(deadlines_.Idle);
  }
  if (log_) log_->post(startLine(startFacts(address)));
  listener_->start();
  if (signals_) awaitSignal();
  startThreads();
  return Status();
}

void Server::startThreads() {
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    shards_[i]->Thread = std::thread([&ioc = shards_[i]->Ioc, i] {
      nameThisThread("lumaro-io-" + std::to_string(i));
      runCatching(ioc);
    });
  }
}

StopOutcome Server::wait() {
  for (auto& shard : shards_) {
    if (shard->Thread.joinable()) shard->Thread.join();
  }
  // A program may end at once after this: the stop line must be out.
  if (log_) log_->flush(limits::stopLogFlushBound);
  return drain_->state() == DrainState::drained ? StopOutcome::drained : StopOutcome::cutShort;
}

void Server::stopGracefully() {
  if (stopped_) return;
  asio::post(shards_.front()->Ioc, [this] { drain_->begin(); });
}

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (admin_) admin_->stop();
  for (auto& shard : shards_) shard->Ioc.stop();
  wait();
  converters_.stop();
  for (auto& shard : shards_) shard->Registry.tearDown();
  // Nothing runs any more: tear down in an order where every socket and
  // handle goes before the io_context it belongs to. The drain stays, since
  // wait() reads its state; its timer goes with it, before the shards.
  shedRound_.reset();
  listener_.reset();
}

void Server::serve(tcp::socket socket, IoShard& shard) {
  startSession(std::move(socket),
               {shard.Fetches, shard.Registry, converters_, *budget_, deadlines_, &shard.Observer,
                &shard.Departures});
}

void Server::shedForListener() {
  shedRound_->run([this](const RoundEnd& end) { listener_->resume(end); });
}

void Server::awaitSignal() {
  signals_->async_wait([this](boost::system::error_code ec, int) {
    if (ec) return;
    if (drain_->state() != DrainState::serving) return drain_->cutShort();
    drain_->begin();
    awaitSignal();
  });
}

void Server::closeForDrain() {
  // Balancers that watch /readyz take the instance out before its listener
  // closes.
  ready_.store(false);
  listener_->close();
  shedRound_->cancel();
}

void Server::finishStopping(bool drained) {
  if (log_) log_->post(stopLine(drained, inFlight()));
  if (signals_) signals_->cancel();
  for (auto& shard : shards_) shard->Ioc.stop();
}

std::string Server::metricsText() const {
  std::vector<const ShardMetrics*> shards;
  for (const auto& shard : shards_) shards.push_back(&shard->Metrics);
  return renderMetrics(shards, scrapeGauges(*budget_, log_.get()));
}

StartFacts Server::startFacts(const std::string& address) const {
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
          options_.DrainBound};
}

std::int64_t Server::inFlight() const {
  std::int64_t count = 0;
  for (const auto& shard : shards_)
    count += shard->Metrics.InFlight.load(std::memory_order_relaxed);
  return count;
}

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
