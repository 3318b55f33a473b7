// The outcome of one listing page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessik {

struct PrimePage {
  std::vector<std::string> Primes;  // trimmed cell texts, never parsed; at least one
  std::int64_t NextCurrent = 0;     // start value of the following page, 0 if none
};

}  // namespace tessik
