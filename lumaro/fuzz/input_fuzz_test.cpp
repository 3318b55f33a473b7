// Replays the fuzz checks without a fuzzer: seeds, then seeded mutations.
#include "fuzz/input_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lumaro {
namespace {

// Inputs that once found faults stay here, with the shapes worth mutating.
const std::vector<std::string>& seeds() {
  // Built once and kept for the whole run, so the returned reference stays valid. The seed with
  // NUL bytes passes its length, 10, because construction from a plain C string would stop after
  // three bytes.
  static const std::vector<std::string> list = {
      "",
      "null",
      R"({"img":"http://a/b"})",
      R"({"IMG":null,"img":"x","deep":[[[{"img":1}]]]})",
      R"({"img":"\u00e9\ud83d\ude00"})",
      "//process/../a/./b//",
      "/process",
      "/%2e%2e/process",
      "http://host//a?b",
      std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10),
      R"({"a":1e999999,"img":"y"} trailing)",
  };
  return list;
}

TEST(InputFuzzTest, SeedsKeepTheInvariants) {
  for (const std::string& seed : seeds()) {
    // Passing the size keeps embedded NULs, and EXPECT lets the remaining seeds run after a
    // failure.
    EXPECT_EQ(checkInputInvariants(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()),
              "")
        << "input: " << seed;
  }
}

TEST(InputFuzzTest, MutationsKeepTheInvariants) {
  // The standard fixes this engine's output, and plain % avoids the distributions, whose results
  // vary between libraries.
  std::mt19937 random(20240601);  // fixed: a failure must replay
  const std::string alphabet = "{}[]\":,\\/.%?0123456789aeilmnptuIMG \t\n\x80\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string input = seeds()[random() % seeds().size()];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // at may equal the size, which lets an insertion append; erasing and overwriting skip that
      // position, so a round can change less than edits says.
      std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
      char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          input.insert(at, 1, c);
          break;
        case 1:
          if (at < input.size()) input.erase(at, 1);
          break;
        default:
          if (at < input.size()) input[at] = c;
          break;
      }
    }
    std::string failure =
        checkInputInvariants(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    // Stops at the first failing round and prints the mutated input, which can then join the
    // seeds.
    ASSERT_EQ(failure, "") << "input: " << input;
  }
}

}  // namespace
}  // namespace lumaro
