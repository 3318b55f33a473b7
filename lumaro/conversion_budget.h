// A bound on the memory that conversions in flight hold at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace lumaro {

// The bookkeeping behind ConversionBudget, free of threads so that its rules
// can be tested directly: which requests start now and which wait, first
// come first served.
class BudgetLedger {
 public:
  using Start = std::function<void()>;

  explicit BudgetLedger(std::uint64_t totalBytes);

  // What a request of cost is charged: a cost above the total is taken as
  // the total, so that even the largest picture runs (alone) and never waits
  // for ever.
  std::uint64_t charged(std::uint64_t cost) const;

  // Returns start when charged(cost) fits into what is left and nobody waits
  // ahead; otherwise queues it and returns nothing. A cost of 0 holds no
  // memory and always starts. Strict order keeps a large picture from
  // waiting for ever behind a stream of small ones.
  std::vector<Start> request(std::uint64_t cost, Start start);

  // Gives back what one request was charged; returns the queued requests
  // that fit now, in order, already charged.
  std::vector<Start> release(std::uint64_t charge);

  // Charges bytes at once when they fit into what is left, without waiting
  // and without queueing; false when they do not fit now.
  bool tryTake(std::uint64_t bytes);

  std::uint64_t inUse() const { return inUse_; }
  std::size_t waiting() const { return queue_.size(); }

 private:
  struct Waiting {
    std::uint64_t charge;
    Start start;
  };
  std::vector<Start> admitWaiting();

  std::uint64_t total_;
  std::uint64_t inUse_ = 0;
  std::deque<Waiting> queue_;
};

// Shared by all requests: a conversion starts only once the memory it will
// need at its peak is free; until then it waits in line. Safe to use from
// any thread.
class ConversionBudget {
 public:
  // Holds a charge until destroyed, then gives it back (starting whoever now
  // fits). Move-only; a moved-from or default Lease holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    friend class ConversionBudget;
    Lease(ConversionBudget* budget, std::uint64_t charge) : budget_(budget), charge_(charge) {}
    void giveBack();
    ConversionBudget* budget_ = nullptr;
    std::uint64_t charge_ = 0;
  };

  using Work = std::function<void(Lease)>;

  explicit ConversionBudget(std::uint64_t totalBytes);
  ConversionBudget(const ConversionBudget&) = delete;
  ConversionBudget& operator=(const ConversionBudget&) = delete;

  // Runs work once costBytes are free: at once on this thread, or later on
  // the thread whose Lease made room. work should hand heavy work elsewhere
  // and keep the Lease until that work is done.
  void run(std::uint64_t costBytes, Work work);

  // For memory that grows as data arrives (bodies, downloads): charges bytes
  // at once when they fit now, else returns false and charges nothing.
  bool tryCharge(std::uint64_t bytes);
  // Gives back bytes that tryCharge took, starting whoever now fits.
  void giveBack(std::uint64_t bytes) { release(bytes); }

  std::uint64_t inUse() const;
  std::size_t waiting() const;

 private:
  void release(std::uint64_t charge);

  mutable std::mutex mutex_;
  BudgetLedger ledger_;
};

// The budget the service uses on this machine: a share of physical memory.
std::uint64_t defaultConversionBudgetBytes();

}  // namespace lumaro
