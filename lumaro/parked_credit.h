// Credit that the memory budget's ledger has lent to threads and that lies
// unused there: what the ledger may ask back.
#pragma once

#include <cstdint>

namespace lumaro {

// Whether threads may charge from their credit and park in it.
//   open: the ledger lends blocks, threads charge and park without a lock;
//   shut: nothing is parked anywhere, none is lent, and what leases give
//         back goes to the ledger.
// open -> shut when the ledger recalls (a request the total keeps out, or
// one about to wait); shut -> open once nothing waits.
enum class CreditState { open, shut };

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
