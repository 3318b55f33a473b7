// Canonical codes built from code lengths, looked up by the fast table and by the long-code walk.
#include "lumaro/convert/huffman_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaro::deflate {
namespace {

// Stream bits written as '0' and '1' in the order the stream holds them
// (spaces ignored); a Huffman code is written from its first bit, as deflate
// packs it. Past the last bit it gives zeros.
class Bits {
 public:
  explicit Bits(std::string_view text) {
    for (const char c : text) {
      if (c == ' ') continue;
      bits_ |= uint64_t{c == '1'} << count_;
      ++count_;
    }
  }
  uint32_t peek(unsigned n) const {
    return static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
  }
  void skip(unsigned n) {
    bits_ >>= n;
    taken_ += n;
  }
  void ensure(unsigned) {}
  unsigned taken() const { return taken_; }

 private:
  uint64_t bits_ = 0;
  unsigned count_ = 0;
  unsigned taken_ = 0;
};

SymbolMeaning plain(unsigned) { return {SymbolKind::plain, 0}; }

// Symbol 1 carries three extra bits; the others none.
SymbolMeaning oneHasExtraBits(unsigned sym) {
  return {SymbolKind::plain, static_cast<uint8_t>(sym == 1 ? 3 : 0)};
}

// Literals 0 and 1, the end code 2, an invalid 3: the walker's literal/length
// alphabet in small.
SymbolMeaning literalsThenEnd(unsigned sym) {
  if (sym < 2) return {SymbolKind::plain, 0};
  return {sym == 2 ? SymbolKind::end : SymbolKind::invalid, 0};
}

struct CodeCase {
  unsigned symbol;
  const char* code;
};

// RFC 1951 3.2.2's example: lengths (3, 3, 3, 3, 3, 2, 4, 4) for A to H.
const uint8_t rfcLengths[] = {3, 3, 3, 3, 3, 2, 4, 4};
const CodeCase rfcCodes[] = {{0, "010"}, {1, "011"}, {2, "100"},  {3, "101"},
                             {4, "110"}, {5, "00"},  {6, "1110"}, {7, "1111"}};

template <typename Table>
void expectCodes(const uint8_t* lengths, unsigned symbols, const CodeCase (&codes)[8]) {
  Table table;
  ASSERT_TRUE(table.build(lengths, symbols).ok());
  for (const CodeCase& c : codes) {
    SCOPED_TRACE(c.code);
    // A code followed by more bits: only its own are taken.
    Bits in(std::string(c.code) + "1011");
    EXPECT_EQ(table.decode(in), static_cast<int>(c.symbol));
    EXPECT_EQ(in.taken(), std::string(c.code).size());
  }
}

TEST(HuffmanTable, AssignsCanonicalCodesInTheTableAndBeyondIt) {
  // Every code within the fast table's bits; none of them; some of each.
  expectCodes<HuffmanTable<7, plain>>(rfcLengths, 8, rfcCodes);
  expectCodes<HuffmanTable<1, plain>>(rfcLengths, 8, rfcCodes);
  expectCodes<HuffmanTable<3, plain>>(rfcLengths, 8, rfcCodes);
}

TEST(HuffmanTable, RefusesOverSubscribedLengthsOnly) {
  struct Case {
    std::vector<uint8_t> lengths;
    bool ok;
  };
  const Case cases[] = {
      {{1, 1}, true},            // complete
      {{1}, true},               // incomplete: deflate allows one code alone
      {{0, 0, 0}, true},         // no codes at all
      {{1, 1, 1}, false},        // three one-bit codes
      {{2, 2, 2, 2, 3}, false},  // one past complete
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15}, true},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15}, false},
  };
  for (const Case& c : cases) {
    HuffmanTable<7, plain> table;
    const Status built = table.build(c.lengths.data(), static_cast<unsigned>(c.lengths.size()));
    EXPECT_EQ(built.ok(), c.ok) << c.lengths.size() << " lengths";
    if (!built.ok()) {
      EXPECT_EQ(built.error().message(), "over-subscribed Huffman code");
    }
  }
}

TEST(HuffmanTable, BitsThatStartNoCodeAreNotFound) {
  // Two two-bit codes, 00 and 01: a stream starting with 1 holds neither.
  const uint8_t lengths[] = {2, 2};
  HuffmanTable<4, plain> fast;
  HuffmanTable<1, plain> walked;
  ASSERT_TRUE(fast.build(lengths, 2).ok());
  ASSERT_TRUE(walked.build(lengths, 2).ok());
  for (const char* stream : {"1", "10", "11 00"}) {
    SCOPED_TRACE(stream);
    Bits a(stream), b(stream);
    EXPECT_EQ(fast.decode(a), -1);
    EXPECT_EQ(walked.decode(b), -1);
    EXPECT_FALSE(fast.lookup(Bits(stream)).found());
  }
  Bits a("01"), b("01");
  EXPECT_EQ(fast.decode(a), 1);
  EXPECT_EQ(walked.decode(b), 1);
}

TEST(HuffmanTable, DecodeSkipsTheExtraBitsOfItsSymbol) {
  // 0 is "0", 1 is "1" followed by its three extra bits.
  const uint8_t lengths[] = {1, 1};
  HuffmanTable<7, oneHasExtraBits> table;
  ASSERT_TRUE(table.build(lengths, 2).ok());
  Bits in("1 111 0 1 000");
  EXPECT_EQ(table.decode(in), 1);
  EXPECT_EQ(in.taken(), 4u);
  EXPECT_EQ(table.decode(in), 0);
  EXPECT_EQ(table.decode(in), 1);
  EXPECT_EQ(in.taken(), 9u);
  EXPECT_EQ(table.lookup(Bits("1")).stride(), 4u);
  EXPECT_EQ(table.lookup(Bits("1")).codeBits(), 1u);
}

TEST(HuffmanTable, PackedEntriesRunThroughLiteralsThatFitTheTable) {
  // Literal 0 is "0", literal 1 "10", the end code "110", the invalid "111".
  const uint8_t lengths[] = {1, 2, 3, 3};
  HuffmanTable<4, literalsThenEnd, true> table;
  ASSERT_TRUE(table.build(lengths, 4).ok());
  struct Case {
    const char* stream;
    unsigned symbol;  // the run's last symbol
    unsigned codeBits;
    SymbolKind kind;
  };
  const Case cases[] = {
      {"0 10 110", 1, 3, SymbolKind::plain},   // the end code no longer fits
      {"0 110 0", 2, 4, SymbolKind::end},      // a run may end in another code
      {"0 0 0 0 0", 0, 4, SymbolKind::plain},  // as far as the table reaches
      {"0 111 0", 0, 1, SymbolKind::plain},    // an invalid code is never packed
      {"110", 2, 3, SymbolKind::end},          // no literal, no run
      {"10 10 0", 1, 4, SymbolKind::plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const CodeEntry entry = table.lookup(Bits(c.stream));
    ASSERT_TRUE(entry.found());
    EXPECT_EQ(entry.symbol(), c.symbol);
    EXPECT_EQ(entry.codeBits(), c.codeBits);
    EXPECT_EQ(entry.stride(), c.codeBits);
    EXPECT_EQ(entry.kind(), c.kind);
  }
}

}  // namespace
}  // namespace lumaro::deflate
