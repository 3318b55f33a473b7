// The body of a download as it arrives, every byte it holds charged to the
// memory budget before it is held.
#include "lumaro/fetch/download_body.h"

#include <algorithm>
#include <exception>

#include "lumaro/limits.h"

namespace lumaro {

DownloadBody::DownloadBody(std::shared_ptr<MemoryBudget> budget, BudgetLedger::Wake onRoom)
    : budget_(std::move(budget)),
      lease_(budget_->open()),
      onRoom_(std::move(onRoom)),
      capacity_(budget_->capacity()) {}

DownloadBody::Next DownloadBody::begin(bool gzip, std::optional<std::uint64_t> declaredLength) {
  try {
    if (gzip) {
      gzip_.emplace();
    } else if (declaredLength && *declaredLength > capacity_) {
      return failWith(Error("a body of " + std::to_string(*declaredLength) +
                            " bytes would never fit in memory (at most " +
                            std::to_string(capacity_) + ")"));
    } else if (declaredLength) {
      bytes_.reserve(*declaredLength);
      declared_ = *declaredLength;
    }
  } catch (const std::exception& e) {
    return failWith(Error(std::string("cannot hold the body: ") + e.what()));
  }
  return Next::more;
}

DownloadBody::Next DownloadBody::take(std::string_view piece) {
  if (error_) return Next::fail;
  if (paused_) {
    // Only the budget's grant lets the bytes come again; it is held now.
    paused_ = false;
    charged_ = lease_.bytes();
  }
  try {
    const std::size_t skipped = std::min(skip_, piece.size());
    skip_ -= skipped;
    std::size_t at = skipped;
    while (at < piece.size() || (gzip_ && gzip_->pendingOutput())) {
      std::size_t step = gzip_ ? limits::inflateStepBytes : piece.size() - at;
      const Next room = reserve(step);
      if (room == Next::pause) {
        skip_ += at;
        return room;
      }
      if (room == Next::fail) return room;
      if (gzip_) {
        Result<std::size_t> used = gzip_->write(piece.substr(at), bytes_, step);
        if (!used) return failWith(used.error());
        at += *used;
      } else {
        bytes_.append(piece.substr(at));
        at = piece.size();
      }
    }
  } catch (const std::exception& e) {
    return failWith(Error(std::string("cannot hold the body: ") + e.what()));
  }
  return Next::more;
}

DownloadBody::Next DownloadBody::reserve(std::size_t& step) {
  const std::uint64_t size = bytes_.size();
  if (gzip_) step = static_cast<std::size_t>(std::min<std::uint64_t>(step, capacity_ - size));
  // A declared length is asked for whole at the first byte: a download that
  // must wait then waits holding nothing, behind the ones that run, instead
  // of holding part of what it needs while they wait for the rest.
  if (declared_ > size + step) step = static_cast<std::size_t>(declared_ - size);
  const std::uint64_t need = size + step;
  std::uint64_t newCapacity = bytes_.capacity();
  std::uint64_t copy = 0;
  if (need > bytes_.capacity()) {
    // Doubling keeps the copies few. The old buffer lives until its bytes
    // are copied, so both are held then: the new one is not made larger
    // than what the budget could hold beside the old.
    const std::uint64_t doubled = std::min<std::uint64_t>(2 * bytes_.capacity(), capacity_ - size);
    newCapacity = std::max(need, doubled);
    copy = size;
  }
  if (step == 0 || need + copy > capacity_) {
    return failWith(Error("the body grew past " + std::to_string(size) +
                          " bytes, more than memory could ever hold (at most " +
                          std::to_string(capacity_) + ")"));
  }
  if (charged_ < need + copy) {
    const std::uint64_t ask = need + copy - charged_;
    switch (lease_.grow(ask, onRoom_)) {
      case BudgetLedger::Grant::granted:
        charged_ += ask;
        break;
      case BudgetLedger::Grant::waiting:
        paused_ = true;
        return Next::pause;
      case BudgetLedger::Grant::refused:
        return failWith(Error("the budget refused " + std::to_string(ask) + " bytes more"));
    }
  }
  if (newCapacity > bytes_.capacity()) {
    bytes_.reserve(newCapacity);
    charged_ -= copy;
    lease_.shrinkTo(charged_);
  }
  return Next::more;
}

Status DownloadBody::finish() {
  if (error_) return *error_;
  if (gzip_) {
    if (Status ended = gzip_->finish(); !ended.ok()) {
      error_ = ended.error();
      return ended;
    }
  }
  charged_ = bytes_.size();
  lease_.shrinkTo(charged_);
  return Status();
}

SharedLease DownloadBody::takeCharge() {
  // The lease goes first, then the budget, should it be the last owner.
  struct Held {
    std::shared_ptr<MemoryBudget> budget;
    MemoryLease lease;
  };
  auto held = std::make_shared<Held>(Held{budget_, std::move(lease_)});
  return SharedLease(held, &held->lease);
}

DownloadBody::Next DownloadBody::failWith(Error error) {
  error_ = std::move(error);
  return Next::fail;
}

}  // namespace lumaro
