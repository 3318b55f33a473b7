// Canonical Huffman codes of a deflate block, looked up from the next stream bits.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "lumaro/result.h"

namespace lumaro::deflate {

// Deflate's longest code; every table is looked up with this many bits or fewer.
constexpr unsigned maxCodeBits = 15;
// The larger of deflate's alphabets, literal/length; a table holds no more symbols.
constexpr unsigned litLenSymbols = 288;

// What a decoded symbol means to the walker, and how many extra bits follow
// its code. The two alphabets of a compressed block differ only in this.
enum class SymbolKind : uint8_t { invalid, plain, length, end };

struct SymbolMeaning {
  SymbolKind Kind;
  uint8_t ExtraBits;
};

// One decoded code, or a run of literal codes that may end in one other
// code: the last symbol, what it means, the bits of the codes and the
// stream bits they take together with the last one's extra bits (which the
// walker never needs).
class CodeEntry {
 public:
  CodeEntry() = default;
  CodeEntry(unsigned sym, unsigned codeBits, SymbolMeaning meaning)
      : CodeEntry(sym, codeBits, codeBits + meaning.ExtraBits, meaning.Kind) {}

  unsigned symbol() const { return bits_ & 0x1ff; }
  unsigned stride() const { return (bits_ >> 9) & 0x3f; }
  SymbolKind kind() const { return static_cast<SymbolKind>((bits_ >> 15) & 3); }
  unsigned codeBits() const { return bits_ >> 17; }
  bool found() const { return bits_ != 0; }

  // This run of literals followed by next's codes.
  CodeEntry then(CodeEntry next) const {
    return CodeEntry(next.symbol(), codeBits() + next.codeBits(), stride() + next.stride(),
                     next.kind());
  }

 private:
  CodeEntry(unsigned sym, unsigned codeBits, unsigned stride, SymbolKind kind)
      : bits_(static_cast<uint32_t>(sym | stride << 9 | static_cast<unsigned>(kind) << 15 |
                                    codeBits << 17)) {}

  uint32_t bits_ = 0;  // 0: no code of fastBits bits or fewer begins here
};

// A canonical Huffman code. Codes of up to fastBits bits are looked up in
// one table indexed by the next stream bits; the rare longer ones are
// decoded bit by bit from the count of codes of each length, as the
// canonical order allows. The table is filled once per block, and libdeflate
// starts a new block every few tens of kilobytes, so it stays small. With
// packRuns, an entry whose code is a literal goes on to the codes after it
// that the same index holds completely: a run of literals, possibly ending
// in one other code, taken in one lookup.
//
// The stream bits come from any reader with peek(n), the next n bits least
// significant first, skip(n) and ensure(n), which makes n bits available.
// The walker keeps its reader in its own unit, where the compiler sees its
// every use; exported from a header, it compiled to a longer walk.
template <unsigned fastBits, SymbolMeaning (*meaningOf)(unsigned), bool packRuns = false>
class HuffmanTable {
 public:
  Status build(const uint8_t* lengths, unsigned symbols) {
    std::fill(std::begin(count_), std::end(count_), uint16_t{0});
    for (unsigned s = 0; s < symbols; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    // Kraft sum in units of 2^-15; above 1 the code cannot be decoded.
    uint32_t used = 0;
    for (unsigned len = 1; len <= maxCodeBits; ++len)
      used += uint32_t{count_[len]} << (maxCodeBits - len);
    if (used > (1u << maxCodeBits)) return Error("over-subscribed Huffman code");
    uint16_t offset[maxCodeBits + 2] = {};
    for (unsigned len = 1; len <= maxCodeBits; ++len) {
      offset[len + 1] = static_cast<uint16_t>(offset[len] + count_[len]);
    }
    unsigned next[maxCodeBits + 1] = {};
    for (unsigned len = 1, code = 0; len <= maxCodeBits; ++len) {
      code = (code + count_[len - 1]) << 1;
      next[len] = code;
    }
    fast_.fill(CodeEntry());
    for (unsigned s = 0; s < symbols; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      sorted_[offset[len]++] = static_cast<uint16_t>(s);
      const unsigned code = next[len]++;
      if (len > fastBits) continue;
      unsigned reversed = 0;
      for (unsigned i = 0; i < len; ++i) reversed |= ((code >> i) & 1) << (len - 1 - i);
      const CodeEntry entry(s, len, meaningOf(s));
      for (unsigned i = reversed; i < fast_.size(); i += 1u << len) fast_[i] = entry;
    }
    if constexpr (packRuns) packLiteralRuns();
    return Status();
  }

  // The code (or, with packRuns, the run of codes) that the next stream
  // bits begin, not yet skipped; not found() for bits that start no code of
  // this table. The reader must hold at least maxCodeBits bits.
  template <typename BitSource>
  CodeEntry lookup(const BitSource& in) const {
    const CodeEntry entry = fast_[in.peek(fastBits)];
    if (entry.found()) return entry;
    // Canonical codes of one length are consecutive, and those of each
    // length follow all shorter ones: walk the lengths, one bit more each.
    const uint32_t bits = in.peek(maxCodeBits);
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= maxCodeBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int count = count_[len];
      if (code - first < count) {
        const unsigned sym = sorted_[index + code - first];
        return CodeEntry(sym, len, meaningOf(sym));
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return CodeEntry();
  }

  // The next symbol with its extra bits skipped, or -1 for bits that start
  // no code of this table.
  template <typename BitSource>
  int decode(BitSource& in) const {
    static_assert(!packRuns, "a packed entry holds more than one symbol");
    in.ensure(maxCodeBits);
    const CodeEntry entry = lookup(in);
    if (!entry.found()) return -1;
    in.skip(entry.stride());
    return static_cast<int>(entry.symbol());
  }

 private:
  // A code that begins k bits into an index is the one that the index
  // shifted right by k holds, when it fits into the bits left. That index
  // is smaller, so going downwards it still holds its single code.
  void packLiteralRuns() {
    for (unsigned i = fast_.size(); i-- > 0;) {
      CodeEntry run = fast_[i];
      while (run.found() && run.kind() == SymbolKind::plain && run.codeBits() < fastBits) {
        const CodeEntry next = fast_[i >> run.codeBits()];
        if (!next.found() || next.kind() == SymbolKind::invalid ||
            next.codeBits() > fastBits - run.codeBits()) {
          break;
        }
        run = run.then(next);
      }
      fast_[i] = run;
    }
  }

  std::array<CodeEntry, 1u << fastBits> fast_{};
  uint16_t count_[maxCodeBits + 1] = {};
  uint16_t sorted_[litLenSymbols] = {};
};

}  // namespace lumaro::deflate
