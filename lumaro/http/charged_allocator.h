// An allocator that charges large blocks to the memory budget, for the read
// buffer of a connection: a slow client growing its head toward the header
// bound holds memory at its own pace, like a body being read.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "lumaro/limits.h"
#include "lumaro/memory_budget.h"

namespace lumaro {

// Blocks of up to limits::readBufferAllowance are free; a larger one is
// charged with tryCharge before it is made and given back when it goes. When
// the budget has no room, *refused is set and std::length_error thrown,
// which Beast's reads turn into error::buffer_overflow.
template <typename T>
class ChargedAllocator {
 public:
  using value_type = T;

  ChargedAllocator(MemoryBudget& budget, bool& refused) noexcept
      : budget_(&budget), refused_(&refused) {}
  template <typename U>
  ChargedAllocator(const ChargedAllocator<U>& other) noexcept  // NOLINT: allocator rebinding
      : budget_(other.budget_), refused_(other.refused_) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (isCharged(bytes) && !budget_->tryCharge(bytes)) {
      *refused_ = true;
      throw std::length_error("no room in the memory budget for the read buffer");
    }
    try {
      return std::allocator<T>().allocate(n);
    } catch (...) {
      if (isCharged(bytes)) budget_->giveBack(bytes);
      throw;
    }
  }

  void deallocate(T* block, std::size_t n) noexcept {
    std::allocator<T>().deallocate(block, n);
    if (const std::size_t bytes = n * sizeof(T); isCharged(bytes)) budget_->giveBack(bytes);
  }

  friend bool operator==(const ChargedAllocator& a, const ChargedAllocator& b) noexcept {
    return a.budget_ == b.budget_;
  }

 private:
  template <typename>
  friend class ChargedAllocator;
  static bool isCharged(std::size_t bytes) { return bytes > limits::readBufferAllowance; }

  MemoryBudget* budget_;
  bool* refused_;
};

}  // namespace lumaro
