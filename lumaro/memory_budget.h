// The one memory budget of the process: every large thing a request holds is
// charged to it as it grows, and work that finds no room waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace lumaro {

// How a budget is divided.
struct BudgetShape {
  std::uint64_t Total = 0;                // all that may be held at once
  std::uint64_t SmallShare = 0;           // large work never holds this part
  std::uint64_t SmallWork = 0;            // a holder of at most this many bytes is small work
  std::uint64_t LooseShare = UINT64_MAX;  // loose bytes (tryTake) hold at most this
  // Large work that fits may pass large work that waits; one that has been
  // passed this often is passed no more. 0: strictly in order of arrival.
  std::uint32_t MaxPasses = 0;
};

// The shape the service gives a budget of total bytes (the shares in
// lumaro/limits.h).
BudgetShape shapeFor(std::uint64_t total);

// The bookkeeping behind MemoryBudget, free of threads so that its rules can
// be tested directly. Holders (a download, a conversion) hold bytes and ask
// for more; loose bytes (tryTake) belong to nobody in particular.
//
// Invariants, outside the forced start described below:
//   - large holders together hold at most Total - SmallShare, so small work
//     always finds room that large work cannot take;
//   - everything together holds at most Total.
// Order: a large request that fits now is granted, passing the large ones
// that wait (for room it does not take from them: there is none), until one
// of those has been passed MaxPasses times; from then on no large request
// passes it, and the room that comes back is its. Small requests are granted
// in their order of arrival, and pass any large ones that wait. While a
// large one waits, small work together may hold at most SmallShare, so a
// stream of it cannot keep large work out for ever.
// Loose bytes together hold at most LooseShare.
// Stuck: when every byte held belongs to holders that wait, or is loose (a
// request body still being read, whose client may never go on), nothing can
// be counted on to give bytes back. Then the waiting holder that may give up
// (Patience::giveUp) and holds the most bytes (among equals the youngest) is
// told to; when there is none, the
// oldest one that may not (Patience::forced) starts anyway: beyond the
// total by at most the bodies that the other waiting conversions hold, as
// each of them holds its own body and nothing else while it waits.
class BudgetLedger {
 public:
  using HolderId = std::uint64_t;
  // Runs when a request that had to wait is decided: true once the bytes are
  // held, false when the holder must give up.
  using Wake = std::function<void(bool granted)>;
  // Decided wakes, to be run after the ledger's lock is let go.
  using Wakes = std::vector<std::function<void()>>;

  // What a holder does when its request does not fit now.
  enum class Patience {
    none,    // nothing: the request is simply refused
    giveUp,  // waits; refused at once if it could never fit; may be told to give up
    forced,  // waits; refused at once if it could never fit; starts anyway when stuck
  };
  enum class Grant { granted, waiting, refused };

  explicit BudgetLedger(BudgetShape shape);

  // A new holder that holds nothing.
  HolderId open();
  // Asks that holder hold bytes more. granted: held now; waiting: wake runs
  // later; refused: nothing changes. A holder has at most one request
  // waiting. wakes receives the wakes this call decided for others.
  Grant grow(HolderId holder, std::uint64_t bytes, Patience patience, Wake wake, Wakes& wakes);
  // Gives back bytes of what holder holds (never more than it holds).
  Wakes shrink(HolderId holder, std::uint64_t bytes);
  // Gives back all that holder holds and withdraws its waiting request.
  Wakes close(HolderId holder);

  // Loose bytes, small work that never waits: taken at once when they fit
  // now, else false and nothing taken.
  bool tryTake(std::uint64_t bytes);
  Wakes giveBack(std::uint64_t bytes);

  // Ends every waiting request without running it; the wakes are returned so
  // that whatever they own can be destroyed outside the lock.
  std::vector<Wake> dropWaiting();

  // The most that one holder may ever hold.
  std::uint64_t capacity() const { return capacity_; }
  // All that may be held at once.
  std::uint64_t total() const { return shape_.Total; }
  bool isSmall(std::uint64_t held) const { return held <= shape_.SmallWork; }
  std::uint64_t held(HolderId holder) const;
  std::uint64_t inUse() const { return smallInUse_ + largeInUse_; }
  std::size_t waiting() const { return largeQueue_.size() + smallQueue_.size(); }
  bool largeWaiting() const { return !largeQueue_.empty(); }

 private:
  struct Holder {
    std::uint64_t held = 0;
    bool waiting = false;
  };
  struct Waiter {
    HolderId holder;
    std::uint64_t bytes;
    Patience patience;
    Wake wake;
    std::uint32_t passed = 0;  // large requests granted while this one waited
  };

  // Whether state may hold bytes more now; queued: the request is the first
  // of its queue, else it must not pass the requests waiting there.
  bool fits(const Holder& state, std::uint64_t bytes, bool queued) const;
  // The rule for small work that would hold after bytes, before now.
  bool smallFits(std::uint64_t before, std::uint64_t after, bool queued) const;
  void take(Holder& state, std::uint64_t bytes);
  void release(Holder& state, std::uint64_t bytes);
  // Moves bytes between the small and the large total as a holder grows.
  void reclassify(std::uint64_t before, std::uint64_t after);
  std::deque<Waiter>& queueFor(const Holder& state, std::uint64_t bytes);
  // Grants whatever fits now and breaks a standstill; appends the wakes.
  void settle(Wakes& wakes);
  bool admitFront(std::deque<Waiter>& queue, Wakes& wakes);
  // Grants the first large waiter that fits, unless one ahead of it has been
  // passed its fill.
  bool admitLarge(Wakes& wakes);
  // Whether some large waiter may be passed no more.
  bool largeWaiterAged() const;
  // A large request was granted beside the large ones that wait before it.
  void notePass(std::size_t olderWaiters);
  bool breakStandstill(Wakes& wakes);
  Waiter withdraw(HolderId holder);

  BudgetShape shape_;
  std::uint64_t largePool_;
  std::uint64_t capacity_;
  std::uint64_t smallInUse_ = 0;
  std::uint64_t largeInUse_ = 0;
  std::uint64_t loose_ = 0;  // part of smallInUse_
  std::uint64_t heldByWaiters_ = 0;
  HolderId nextHolder_ = 1;
  std::unordered_map<HolderId, Holder> holders_;
  std::deque<Waiter> largeQueue_;
  std::deque<Waiter> smallQueue_;
};

class MemoryBudget;

// Bytes held against a MemoryBudget, given back when the lease is destroyed.
// Move-only; a default or moved-from lease holds nothing. Used by one thread
// at a time.
class MemoryLease {
 public:
  MemoryLease() = default;
  MemoryLease(MemoryLease&& other) noexcept;
  MemoryLease& operator=(MemoryLease&& other) noexcept;
  ~MemoryLease();
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;

  std::uint64_t bytes() const;
  // Holds bytes more if they fit now; false, and nothing more held, if not.
  bool tryGrow(std::uint64_t bytes);
  // Holds bytes more, now or once they fit (wake runs then, on the thread
  // that made room, or with false when this lease must give up because all
  // holders are waiting). refused: they could never fit.
  BudgetLedger::Grant grow(std::uint64_t bytes, BudgetLedger::Wake wake);
  // Gives back what is held beyond bytes.
  void shrinkTo(std::uint64_t bytes);

 private:
  friend class MemoryBudget;
  MemoryLease(MemoryBudget* budget, BudgetLedger::HolderId holder)
      : budget_(budget), holder_(holder) {}
  void close();
  MemoryBudget* budget_ = nullptr;
  BudgetLedger::HolderId holder_ = 0;
};

// A lease shared by the copies of what it pays for: the body of a download
// as it moves into an answer. Given back when the last copy goes.
using SharedLease = std::shared_ptr<MemoryLease>;

// Shared by all requests and safe to use from any thread. Must outlive every
// lease it gave out.
class MemoryBudget {
 public:
  using Work = std::function<void(MemoryLease)>;

  explicit MemoryBudget(std::uint64_t totalBytes);
  explicit MemoryBudget(BudgetShape shape);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A lease that holds nothing yet.
  MemoryLease open();

  // Runs work with a lease of costBytes once they are free: at once on this
  // thread, or later on the thread whose lease made room; true then. A cost
  // above capacity() could never be held: false at once, and work never
  // runs. Work is charged what it will really hold, never less, or the
  // memory beyond its charge is what the kernel's OOM killer finds. work
  // should hand heavy work elsewhere and keep the lease until that work is
  // done.
  bool run(std::uint64_t costBytes, Work work);
  // The same for work that already holds bytes (the body it will read): the
  // lease grows by costBytes, so bytes already held are not asked for twice.
  // Refused when held and costBytes together exceed capacity(); held is
  // given back then.
  bool run(MemoryLease held, std::uint64_t costBytes, Work work);

  // For memory that grows in small steps as data arrives and is bounded per
  // request (the request body): charges bytes at once when they fit now and
  // within the share loose bytes may hold, else returns false and charges
  // nothing. Give them back before waiting on anything that itself waits for
  // memory (a download).
  bool tryCharge(std::uint64_t bytes);
  // Gives back bytes that tryCharge took, starting whoever now fits.
  void giveBack(std::uint64_t bytes);

  // Whether work that holds bytes in all counts as small.
  bool isSmallWork(std::uint64_t bytes) const { return ledger_.isSmall(bytes); }
  // The most that one download or conversion may ever hold.
  std::uint64_t capacity() const { return ledger_.capacity(); }
  // All that may be held at once; fixed at construction.
  std::uint64_t total() const { return ledger_.total(); }
  std::uint64_t inUse() const;
  std::size_t waiting() const;
  // Whether large work waits for room.
  bool largeWorkWaits() const;

 private:
  friend class MemoryLease;
  static void runAll(const BudgetLedger::Wakes& wakes);

  mutable std::mutex mutex_;
  BudgetLedger ledger_;
};

}  // namespace lumaro
