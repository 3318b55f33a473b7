// Fuzz target for the whole conversion of outside bytes: container, bitstreams, encoder.
//
// Built with clang's -fsanitize=fuzzer it is a libFuzzer target; otherwise
// fuzz_replay.cpp supplies a main that runs it over files given on the
// command line, so found inputs replay as ordinary tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "convert/convert.h"
#include "convert/testing/png_inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = lumaro::convertWebpToPng(body);
  // A PNG that comes out must be one that reads back whole.
  if (!result.failure && !lumaro::testing::inspectPng(result.png).error.empty()) std::abort();
  if (result.failure && !result.png.empty()) std::abort();
  return 0;
}
