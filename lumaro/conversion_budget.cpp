// A bound on the memory that conversions in flight hold at once.
#include "lumaro/conversion_budget.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

// When the machine's size cannot be read, a budget that holds the largest
// picture the formats allow (16383 x 16383 lossy with alpha, about 2.8 GB)
// with room to spare.
constexpr std::uint64_t fallbackBudgetBytes = std::uint64_t{4} << 30;

}  // namespace

BudgetLedger::BudgetLedger(std::uint64_t totalBytes)
    : total_(std::max<std::uint64_t>(totalBytes, 1)) {}

std::uint64_t BudgetLedger::charged(std::uint64_t cost) const { return std::min(cost, total_); }

std::vector<BudgetLedger::Start> BudgetLedger::request(std::uint64_t cost, Start start) {
  const std::uint64_t charge = charged(cost);
  if (charge == 0) return {std::move(start)};
  if (queue_.empty() && inUse_ + charge <= total_) {
    inUse_ += charge;
    return {std::move(start)};
  }
  queue_.push_back({charge, std::move(start)});
  return {};
}

std::vector<BudgetLedger::Start> BudgetLedger::release(std::uint64_t charge) {
  inUse_ -= std::min(charge, inUse_);
  return admitWaiting();
}

bool BudgetLedger::tryTake(std::uint64_t bytes) {
  if (inUse_ + bytes > total_) return false;
  inUse_ += bytes;
  return true;
}

std::vector<BudgetLedger::Start> BudgetLedger::admitWaiting() {
  std::vector<Start> ready;
  while (!queue_.empty() && inUse_ + queue_.front().charge <= total_) {
    inUse_ += queue_.front().charge;
    ready.push_back(std::move(queue_.front().start));
    queue_.pop_front();
  }
  return ready;
}

ConversionBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), charge_(std::exchange(other.charge_, 0)) {}

ConversionBudget::Lease& ConversionBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    budget_ = std::exchange(other.budget_, nullptr);
    charge_ = std::exchange(other.charge_, 0);
  }
  return *this;
}

ConversionBudget::Lease::~Lease() { giveBack(); }

void ConversionBudget::Lease::giveBack() {
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(std::exchange(charge_, 0));
}

ConversionBudget::ConversionBudget(std::uint64_t totalBytes) : ledger_(totalBytes) {}

void ConversionBudget::run(std::uint64_t costBytes, Work work) {
  const std::uint64_t charge = ledger_.charged(costBytes);
  // The work and its lease travel together; the ledger only sees a start.
  auto shared = std::make_shared<Work>(std::move(work));
  BudgetLedger::Start start = [this, charge, shared] { (*shared)(Lease(this, charge)); };
  std::vector<BudgetLedger::Start> ready;
  {
    std::lock_guard lock(mutex_);
    ready = ledger_.request(costBytes, std::move(start));
  }
  // Outside the lock: work may release a lease of its own at once.
  for (auto& go : ready) go();
}

void ConversionBudget::release(std::uint64_t charge) {
  std::vector<BudgetLedger::Start> ready;
  {
    std::lock_guard lock(mutex_);
    ready = ledger_.release(charge);
  }
  for (auto& go : ready) go();
}

bool ConversionBudget::tryCharge(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  return ledger_.tryTake(bytes);
}

std::uint64_t ConversionBudget::inUse() const {
  std::lock_guard lock(mutex_);
  return ledger_.inUse();
}

std::size_t ConversionBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return ledger_.waiting();
}

std::uint64_t defaultConversionBudgetBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return fallbackBudgetBytes;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) /
         limits::budgetShareDivisor;
}

}  // namespace lumaro
