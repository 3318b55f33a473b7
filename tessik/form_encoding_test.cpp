/*
 * Compares form encoding with literal expected strings, one table per function: encodeForm for
 * field order and joining, escapeFormComponent for what happens to single bytes.
 */
#include "tessik/form_encoding.h"

#include <gtest/gtest.h>

namespace tessik {
namespace {

TEST(EncodeForm, SortsKeysByByteAndKeepsOrderWithinAKey) {
  struct Case {
    FormFields fields;
    std::string expected;
  };
  // The third case pins the stable sort by key alone: a's values stay 2 then 1, where sorting
  // whole pairs would give a=1&a=2&b=0&b=1.
  const Case cases[] = {
      {{{"primePageInput", "600"}, {"numberInput", "0"}}, "numberInput=0&primePageInput=600"},
      {{{"numberInput", "997"}, {"primePageInput", "600"}}, "numberInput=997&primePageInput=600"},
      {{{"b", "1"}, {"a", "2"}, {"b", "0"}, {"a", "1"}}, "a=2&a=1&b=1&b=0"},
      // Upper-case letters sort before lower-case ones, and bytes above 0x7F after both.
      {{{"\xC3\xA9", "x"}, {"z", "y"}, {"Z", "w"}}, "Z=w&z=y&%C3%A9=x"},
      {{}, ""},
      {{{"k", ""}}, "k="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeForm(c.fields), c.expected) << c.expected;
  }
}

TEST(EscapeFormComponent, EscapesEverythingButUnreserved) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The last input needs its explicit length 3, because a view made from the bare literal would
  // end at the leading NUL.
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"-12", "-12"},
      {"&=+%/?#", "%26%3D%2B%25%2F%3F%23"},
      {std::string_view("\0\n\xFF", 3), "%00%0A%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeFormComponent(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tessik
