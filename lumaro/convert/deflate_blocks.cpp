// A deflate code walker: block headers and Huffman tables decoded, symbols skipped, nothing
// inflated.
#include "lumaro/convert/deflate_blocks.h"

#include <array>
#include <bit>
#include <cstring>

#include "lumaro/convert/huffman_table.h"

namespace lumaro {
namespace {

using deflate::CodeEntry;
using deflate::HuffmanTable;
using deflate::litLenSymbols;
using deflate::maxCodeBits;
using deflate::SymbolKind;
using deflate::SymbolMeaning;

constexpr unsigned distanceSymbols = 32;
constexpr unsigned endOfBlock = 256;
// The order in which a dynamic block lists its code-length code lengths.
constexpr std::array<uint8_t, 19> codeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

// Bits taken least significant first from a 64-bit buffer that is refilled
// a whole word at a time. Past the end of the stream it reads zeros and keeps
// counting, so a cut-short stream shows as a position past the end.
class BitReader {
 public:
  explicit BitReader(std::string_view bytes)
      : data_(reinterpret_cast<const uint8_t*>(bytes.data())), size_(bytes.size()) {}

  // Makes at least n (<= 56) bits available to peek and skip.
  void ensure(unsigned n) {
    if (count_ < n) refill();
  }
  // As ensure, but false once the bits already taken run past the end.
  bool ensureWithin(unsigned n) {
    if (count_ >= n) return true;
    refill();
    return !overrun();
  }
  uint32_t peek(unsigned n) const { return static_cast<uint32_t>(buf_ & ((uint64_t{1} << n) - 1)); }
  void skip(unsigned n) {
    buf_ >>= n;
    count_ -= n;
  }
  uint32_t take(unsigned n) {
    ensure(n);
    const uint32_t v = peek(n);
    skip(n);
    return v;
  }
  void alignToByte() { skip(count_ & 7); }
  // Skips whole bytes; the reader must be byte-aligned.
  void skipBytes(uint64_t n) {
    if (n * 8 <= count_) {
      skip(static_cast<unsigned>(n * 8));
      return;
    }
    next_ += n - count_ / 8;
    buf_ = 0;
    count_ = 0;
  }
  uint64_t position() const { return uint64_t{next_} * 8 - count_; }
  bool overrun() const { return position() > uint64_t{size_} * 8; }

 private:
  void refill() {
    if (next_ + 8 <= size_) {
      // One unaligned load; a loop of byte loads here costs more than the
      // table lookups it feeds.
      uint64_t word = 0;
      std::memcpy(&word, data_ + next_, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      // Takes as many whole bytes as fit; the bits of a partly fitting byte
      // above count_ are that byte's own, so the next refill ORs in the same.
      buf_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      const uint64_t byte = next_ < size_ ? data_[next_] : 0;
      buf_ |= byte << count_;
      ++next_;
      count_ += 8;
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;  // the next byte to load
  uint64_t buf_ = 0;
  unsigned count_ = 0;  // valid bits in buf_
};

// Literals, the end code and lengths; 286 and 287 occur only in the fixed
// code and are invalid. Lengths 265 to 284 carry 1 to 5 extra bits, four
// symbols per count.
SymbolMeaning litLenMeaning(unsigned sym) {
  if (sym < endOfBlock) return {SymbolKind::plain, 0};
  if (sym == endOfBlock) return {SymbolKind::end, 0};
  if (sym > 285) return {SymbolKind::invalid, 0};
  const unsigned extra = sym >= 265 && sym < 285 ? (sym - 261) / 4 : 0;
  return {SymbolKind::length, static_cast<uint8_t>(extra)};
}

// Distances 4 to 29 carry 1 to 13 extra bits, two symbols per count; 30 and
// 31 occur only in the fixed code and are invalid.
SymbolMeaning distanceMeaning(unsigned sym) {
  if (sym > 29) return {SymbolKind::invalid, 0};
  return {SymbolKind::plain, static_cast<uint8_t>(sym >= 4 ? (sym - 2) / 2 : 0)};
}

SymbolMeaning codeLengthMeaning(unsigned) { return {SymbolKind::plain, 0}; }

// Table sizes: most literal/length codes of photo-like data are 11 bits or
// shorter, distance codes 8 or shorter; code-length codes are at most 7. A
// 12-bit literal/length table packs longer runs, but filling it costs more
// than it saves where libdeflate starts a block every few kilobytes (as it
// does for 16-bit rows).
using LitLenTable = HuffmanTable<11, litLenMeaning, true>;
using DistanceTable = HuffmanTable<8, distanceMeaning>;
using CodeLengthTable = HuffmanTable<7, codeLengthMeaning>;

// A literal/length code with its extra bits, and a distance code with its own.
constexpr unsigned maxLitLenBits = maxCodeBits + 5;
constexpr unsigned maxDistanceBits = maxCodeBits + 13;

Status buildFixedTables(LitLenTable& litLen, DistanceTable& distance) {
  uint8_t lengths[litLenSymbols];
  for (unsigned s = 0; s < litLenSymbols; ++s) {
    lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  }
  if (Status built = litLen.build(lengths, litLenSymbols); !built.ok()) return built;
  uint8_t distLengths[distanceSymbols];
  for (auto& l : distLengths) l = 5;
  return distance.build(distLengths, distanceSymbols);
}

Status readDynamicTables(BitReader& in, LitLenTable& litLen, DistanceTable& distance) {
  const unsigned litLenCount = in.take(5) + 257;
  const unsigned distanceCount = in.take(5) + 1;
  const unsigned codeLengthCount = in.take(4) + 4;
  if (litLenCount > 286 || distanceCount > 30) return Error("too many codes in a dynamic block");
  uint8_t codeLengthLengths[19] = {};
  for (unsigned i = 0; i < codeLengthCount; ++i) {
    codeLengthLengths[codeLengthOrder[i]] = static_cast<uint8_t>(in.take(3));
  }
  CodeLengthTable codeLengths;
  if (Status built = codeLengths.build(codeLengthLengths, 19); !built.ok()) return built;
  uint8_t lengths[litLenSymbols + distanceSymbols] = {};
  const unsigned total = litLenCount + distanceCount;
  for (unsigned i = 0; i < total;) {
    const int sym = codeLengths.decode(in);
    if (sym < 0) return Error("bad code-length code");
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat = 0;
    if (sym == 16) {
      if (i == 0) return Error("length repeat with no previous length");
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else if (sym == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (i + repeat > total) return Error("code lengths run past the table");
    for (unsigned r = 0; r < repeat; ++r) lengths[i++] = value;
  }
  if (lengths[endOfBlock] == 0) return Error("no end-of-block code");
  if (Status built = litLen.build(lengths, litLenCount); !built.ok()) return built;
  return distance.build(lengths + litLenCount, distanceCount);
}

// Skips a Huffman-coded block's symbols up to and including its end code.
// Each step takes a run of literals, or a match (length and distance codes
// with their extra bits), at most one refill apiece. Past the end of
// the stream the reader gives zeros, which may decode as the same literal
// for ever: the position is checked at each refill, and it also tells a
// cut-short stream from a damaged code.
Status skipSymbols(BitReader& stream, const LitLenTable& litLen, const DistanceTable& distance) {
  // A copy the compiler can keep in registers; written back on the way out.
  BitReader in = stream;
  const char* failure = nullptr;
  while (true) {
    if (!in.ensureWithin(maxLitLenBits)) {
      failure = "stream cut short";
      break;
    }
    const CodeEntry code = litLen.lookup(in);
    const SymbolKind kind = code.kind();
    if (kind == SymbolKind::plain) {
      in.skip(code.stride());
      continue;
    }
    if (kind != SymbolKind::length) {
      if (kind == SymbolKind::end) {
        in.skip(code.stride());
      } else {
        failure = code.found() ? "bad length symbol" : "bad literal/length code";
      }
      break;
    }
    in.skip(code.stride());
    in.ensure(maxDistanceBits);
    const CodeEntry dist = distance.lookup(in);
    if (dist.kind() != SymbolKind::plain) {
      failure = "bad distance code";
      break;
    }
    in.skip(dist.stride());
  }
  stream = in;
  if (failure == nullptr) return Status();
  return Error(stream.overrun() ? "stream cut short" : failure);
}

}  // namespace

Result<FinalBlock> findFinalBlock(std::string_view stream) {
  BitReader in(stream);
  LitLenTable litLen;
  DistanceTable distance;
  while (true) {
    const uint64_t start = in.position();
    const bool final = in.take(1) != 0;
    const uint32_t type = in.take(2);
    if (type == 0) {
      in.alignToByte();
      const uint32_t len = in.take(16);
      const uint32_t nlen = in.take(16);
      // Past the end the reader gives zeros, which would read as a bad check.
      if (in.overrun()) return Error("stream cut short");
      if ((len ^ 0xffff) != nlen) return Error("stored block length check fails");
      in.skipBytes(len);
    } else if (type == 3) {
      return Error("reserved block type");
    } else {
      Status tables =
          type == 1 ? buildFixedTables(litLen, distance) : readDynamicTables(in, litLen, distance);
      if (!tables.ok()) return tables.error();
      if (Status skipped = skipSymbols(in, litLen, distance); !skipped.ok()) {
        return skipped.error();
      }
    }
    if (in.overrun()) return Error("stream cut short");
    if (final) return FinalBlock{start, in.position()};
  }
}

}  // namespace lumaro
