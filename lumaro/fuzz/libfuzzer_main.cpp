// libFuzzer entry point over the input invariants (clang, LUMARO_FUZZ=ON).
#include <cstdlib>

#include "fuzz/input_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!lumaro::checkInputInvariants(data, size).empty()) std::abort();
  return 0;
}
