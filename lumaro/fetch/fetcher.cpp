// One shard of the outbound HTTP client: GETs image URLs.
//
// Each GET is one Transfer that walks its redirect hops itself, so that each
// hop gets the proxy of its own scheme and only the final answer counts. This
// file keeps the transfers of the shard and their rounds (abandonment,
// silence, time bounds); what arrives is read by TransferRecord, what a
// hop's end leads to is endHop's; PlainHops and CurlHops carry the hops.
#include "lumaro/fetch/fetcher.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <unordered_map>
#include <vector>

#include "lumaro/fetch/abandon_check.h"
#include "lumaro/fetch/curl_hops.h"
#include "lumaro/fetch/curl_setup.h"
#include "lumaro/fetch/hop_completion.h"
#include "lumaro/fetch/plain_hops.h"
#include "lumaro/fetch/request_url.h"
#include "lumaro/fetch/shard_rounds.h"
#include "lumaro/fetch/transfer_record.h"
#include "lumaro/limits.h"
#include "lumaro/memory_limit.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;

std::shared_ptr<MemoryBudget> orOwnBudget(std::shared_ptr<MemoryBudget> budget) {
  return budget ? budget : std::make_shared<MemoryBudget>(defaultMemoryBudgetBytes());
}

}  // namespace

struct Fetcher::Impl {
  // One GET with its redirect hops: its record, and the side of it that
  // the client carrying the current hop keeps.
  struct Transfer : TransferRecord {
    using TransferRecord::TransferRecord;
    // Tells a late wake from the budget that this transfer is not the one it
    // was meant for, should another be created at the same address.
    std::uint64_t serial = 0;
    CurlHop curl;
    // The current hop's, when the shard carries it itself.
    std::shared_ptr<PlainHop> plain;
  };

  Impl(asio::io_context& context, ProxyEnv env, long maxIdleConnections,
       std::shared_ptr<MemoryBudget> memory, const FetchSettings& fetching)
      : ioc(context),
        proxies(std::move(env)),
        settings(fetching),
        budget(std::move(memory)),
        abandonCheck(context, limits::abandonCheckInterval, [this] { cancelAbandoned(); }),
        upstreamCheck(context, upstreamCheckIntervalFor(settings.UpstreamIdleTimeout),
                      [this] { cancelOverdue(); }),
        plainHops(context, static_cast<std::size_t>(std::max(maxIdleConnections, 0L)), settings,
                  hopEnded()),
        curlHops(context, maxIdleConnections, settings, hopEnded()) {}

  ~Impl() {
    for (auto& [key, transfer] : transfers) stopHop(transfer.get());
  }

  // What either client calls when a hop is over.
  HopEnded hopEnded() {
    return [this](TransferRecord* record, std::optional<TransportFault> fault) {
      auto* transfer = static_cast<Transfer*>(record);
      guarded(transfer, [&] { finishHop(transfer, std::move(fault)); });
    };
  }

  // Ends the current hop early, whichever client carries it.
  void stopHop(Transfer* transfer) {
    if (transfer->plain) PlainHops::stop(*transfer->plain);
    transfer->plain.reset();
    curlHops.stop(transfer->curl);
  }

  void start(std::string url, Callback done, AbandonSignal abandoned) {
    Transfer* transfer = nullptr;
    try {
      auto owned = std::make_unique<Transfer>(settings.UpstreamIdleTimeout);
      owned->serial = nextSerial++;
      transfer = owned.get();
      transfers.emplace(transfer, std::move(owned));
      curlHops.setInFlight(transfers.size());
    } catch (const std::exception& e) {
      done(failedOutcome(FetchFailure::noAnswer,
                         Error(std::string("cannot start transfer: ") + e.what())));
      return;
    }
    transfer->url = std::move(url);
    transfer->done = std::move(done);
    if (abandoned && abandoned->load()) {
      complete(transfer, failedOutcome(FetchFailure::noAnswer, Error("abandoned before it started"),
                                       Cause::abandoned));
      return;
    }
    if (abandoned) {
      transfer->abandoned = std::move(abandoned);
      abandonCheck.watch();
    }
    guarded(transfer, [&] {
      transfer->budget = budget;
      transfer->onRoom = wakeFor(transfer);
      startClock(transfer);
      startHop(transfer, parseRequestUrl(transfer->url));
    });
  }

  // Runs step for transfer; should it throw (memory ran out), the transfer
  // ends with the failure of the phase it was in, and nothing escapes into
  // the io_context.
  template <typename Step>
  void guarded(Transfer* transfer, Step step) {
    try {
      step();
    } catch (const std::exception& e) {
      // It may have ended already; its callback threw.
      if (!transfers.contains(transfer)) return;
      cancel(transfer, Error(std::string("transfer failed: ") + e.what()), Cause::transfer);
    }
  }

  void startHop(Transfer* transfer, Result<RequestUrl> url) {
    if (!url) {
      complete(transfer, failedOutcome(FetchFailure::noAnswer, url.error(), Cause::invalidUrl));
      return;
    }
    transfer->beginHop(url->text());
    transfer->plain.reset();  // the last hop's, if it was plain: over
    ProxyChoice proxy = chooseProxy(proxies, transfer->url);
    if (plainHops.carries(*url, proxy)) {
      transfer->plain = plainHops.start(*transfer, *url);
      return;
    }
    if (std::optional<TransportFault> fault =
            curlHops.start(transfer->curl, *transfer, *url, proxy)) {
      complete(transfer,
               failedOutcome(FetchFailure::noAnswer, std::move(fault->Detail), fault->Cause));
    }
  }

  // The budget's word for a paused body, from whichever thread made room,
  // taken to this shard's thread.
  BudgetLedger::Wake wakeFor(Transfer* transfer) {
    return [alive = std::weak_ptr<Impl*>(self), &context = ioc, transfer,
            serial = transfer->serial](bool granted) {
      asio::post(context, [alive, transfer, serial, granted] {
        if (std::shared_ptr<Impl*> impl = alive.lock()) (*impl)->resume(transfer, serial, granted);
      });
    };
  }

  void resume(Transfer* transfer, std::uint64_t serial, bool granted) {
    if (!transfers.contains(transfer) || transfer->serial != serial) return;
    if (!granted) {
      cancel(transfer,
             Error("memory ran short while every download waited for more; this one "
                   "gave way"),
             Cause::neverFits);
      return;
    }
    transfer->resumed();
    guarded(transfer, [&] {
      // The kept bytes come again inside this call. A failure there reaches
      // nobody but us: the client would wait on.
      if (transfer->plain) return PlainHops::resume(*transfer->plain);
      std::optional<TransportFault> fault = curlHops.resume(transfer->curl);
      if (!fault || !transfers.contains(transfer)) return;
      const std::optional<Error>& bodyError = transfer->body->error();
      cancel(transfer, bodyError ? *bodyError : fault->Detail, fault->Cause);
    });
  }

  // Ends a transfer its client has not finished, closing its connection.
  void cancel(Transfer* transfer, Error detail, Cause cause) {
    cancelAs(transfer, failurePhase(transfer->step), std::move(detail), cause);
  }

  void cancelAs(Transfer* transfer, FetchFailure phase, Error detail, Cause cause) {
    stopHop(transfer);
    complete(transfer, failedOutcome(phase, std::move(detail), cause));
  }

  // Every transfer, as the rounds read them.
  std::vector<TransferRecord*> records() const {
    std::vector<TransferRecord*> all;
    all.reserve(transfers.size());
    for (const auto& [key, transfer] : transfers) all.push_back(key);
    return all;
  }

  std::size_t cancelSilent(std::size_t count, SilenceClock::time_point heardBefore) {
    std::size_t cancelled = 0;
    for (const HeardLast& fetch : silentAmong(records(), count, heardBefore)) {
      auto* transfer =
          static_cast<Transfer*>(static_cast<TransferRecord*>(const_cast<void*>(fetch.Fetch)));
      // A done callback of one may have ended another meanwhile.
      if (!transfers.contains(transfer)) continue;
      cancelAs(transfer, FetchFailure::noAnswer,
               Error("cancelled: its upstream was silent longest while descriptors ran short"),
               Cause::shed);
      ++cancelled;
    }
    return cancelled;
  }

  void cancelAbandoned() { cancelEach(abandonedAmong(records()), Cause::abandoned); }

  void cancelOverdue() {
    cancelEach(overdueAmong(records(), UpstreamClock::Clock::now()), Cause::upstreamSilent);
  }

  void cancelEach(std::vector<RoundVictim> victims, Cause cause) {
    for (RoundVictim& victim : victims) {
      auto* transfer = static_cast<Transfer*>(victim.Record);
      // A done callback of one may have ended another meanwhile.
      if (transfers.contains(transfer)) cancel(transfer, std::move(victim.Why), cause);
    }
  }

  // Every fetch is watched against its time bounds while the settings give
  // it any.
  void startClock(Transfer* transfer) {
    if (!transfer->clock.bounded()) return;
    transfer->clockWatched = true;
    upstreamCheck.watch();
  }

  void finishHop(Transfer* transfer, std::optional<TransportFault> fault) {
    // The same hop again, by curl now: PlainHops no longer carries it.
    if (fault && fault->ForCurl) return startHop(transfer, parseRequestUrl(transfer->url));
    HopEnding ending = endHop(*transfer, std::move(fault));
    if (ending.NextUrl) {
      startHop(transfer, parseRequestUrl(*ending.NextUrl));
      return;
    }
    complete(transfer, std::move(ending.Outcome));
  }

  void complete(Transfer* transfer, FetchOutcome outcome) {
    auto found = transfers.find(transfer);
    if (found == transfers.end()) return;  // ended already: done ran
    std::unique_ptr<Transfer> owned = std::move(found->second);
    transfers.erase(found);
    curlHops.setInFlight(transfers.size());
    if (owned->abandoned) abandonCheck.unwatch();
    if (owned->clockWatched) upstreamCheck.unwatch();
    if (owned->plain) PlainHops::stop(*owned->plain);
    curlHops.release(owned->curl);
    Callback done = std::move(owned->done);
    owned.reset();
    done(std::move(outcome));
  }

  asio::io_context& ioc;
  ProxyEnv proxies;
  FetchSettings settings;
  // Outlives the transfers, whose bodies hold leases of it.
  std::shared_ptr<MemoryBudget> budget;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers;
  std::uint64_t nextSerial = 1;
  // Looks for transfers whose AbandonSignal is raised, while any carries one.
  AbandonCheck abandonCheck;
  // Looks for transfers past their time bounds, while any has them; the
  // same periodic look, on its own interval.
  AbandonCheck upstreamCheck;
  // Lets posted calls find out that the shard has gone.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
  // Declared after the transfers whose hops they carry, so that they are
  // destroyed first.
  PlainHops plainHops;
  CurlHops curlHops;
};

Fetcher::Fetcher(asio::io_context& ioc, ProxyEnv proxies, long maxIdleConnections,
                 std::shared_ptr<MemoryBudget> budget, FetchSettings settings)
    : impl_((initCurlOnce(), std::make_unique<Impl>(ioc, std::move(proxies), maxIdleConnections,
                                                    orOwnBudget(std::move(budget)), settings))) {}

Fetcher::~Fetcher() = default;

void Fetcher::get(std::string url, Callback done, AbandonSignal abandoned) {
  asio::dispatch(impl_->ioc, [impl = impl_.get(), url = std::move(url), done = std::move(done),
                              abandoned = std::move(abandoned)]() mutable {
    impl->start(std::move(url), std::move(done), std::move(abandoned));
  });
}

std::vector<SilenceClock::time_point> Fetcher::silentSince(std::size_t count) const {
  std::vector<SilenceClock::time_point> since;
  for (const HeardLast& fetch :
       silentAmong(impl_->records(), count, SilenceClock::time_point::max())) {
    since.push_back(fetch.At);
  }
  return since;
}

std::size_t Fetcher::cancelSilent(std::size_t count, SilenceClock::time_point heardBefore) {
  return impl_->cancelSilent(count, heardBefore);
}

std::size_t Fetcher::closeIdleUpstreams() { return impl_->plainHops.closeIdle(); }

}  // namespace lumaro
