// Credit that the memory budget's ledger has lent to threads and that lies
// unused there: what the ledger may ask back.
#pragma once

#include <cstdint>

namespace lumaro {

// Called only under the ledger's lock (ThreadCredit holds the credit).
class ParkedCredit {
 public:
  // Takes back all credit parked on threads and shuts it: until reopen, a
  // thread charges nothing from it and parks nothing in it. Returns the
  // bytes taken back.
  virtual std::uint64_t recall() = 0;
  // Lets threads charge from and park in their credit again.
  virtual void reopen() = 0;

 protected:
  ~ParkedCredit() = default;
};

}  // namespace lumaro
