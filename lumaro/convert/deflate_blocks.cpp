// A deflate code walker: block headers and Huffman tables decoded, symbols skipped, nothing
// inflated.
#include "lumaro/convert/deflate_blocks.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace lumaro {
namespace {

// Deflate's longest code; every table is looked up with this many bits or fewer.
constexpr unsigned maxCodeBits = 15;
constexpr unsigned litLenSymbols = 288;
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
      uint64_t word = 0;
      for (unsigned i = 0; i < 8; ++i) word |= uint64_t{data_[next_ + i]} << (8 * i);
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

// A canonical Huffman code. Codes of up to fastBits bits are looked up in
// one small table indexed by the next stream bits (each entry: symbol and
// code length, 0 for a longer code); the rare longer ones are decoded bit by
// bit from the count of codes of each length, as the canonical order allows.
// A small table keeps the per-block set-up cheap: libdeflate starts a new
// block every few tens of kilobytes.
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
    fast_.fill(0);
    for (unsigned s = 0; s < symbols; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      sorted_[offset[len]++] = static_cast<uint16_t>(s);
      const unsigned code = next[len]++;
      if (len > fastBits) continue;
      unsigned reversed = 0;
      for (unsigned i = 0; i < len; ++i) reversed |= ((code >> i) & 1) << (len - 1 - i);
      const auto entry = static_cast<uint16_t>(s | len << 9);
      for (unsigned i = reversed; i < fast_.size(); i += 1u << len) fast_[i] = entry;
    }
    return Status();
  }

  // The next symbol, or -1 for bits that start no code of this table.
  int decode(BitReader& in) const {
    in.ensure(maxCodeBits);
    const uint16_t entry = fast_[in.peek(fastBits)];
    if (entry != 0) {
      in.skip(entry >> 9);
      return entry & 0x1ff;
    }
    // Canonical codes of one length are consecutive, and those of each
    // length follow all shorter ones: walk the lengths, one bit more each.
    const uint32_t bits = in.peek(maxCodeBits);
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= maxCodeBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int count = count_[len];
      if (code - first < count) {
        in.skip(len);
        return sorted_[index + code - first];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  static constexpr unsigned fastBits = 10;
  std::array<uint16_t, 1u << fastBits> fast_{};
  uint16_t count_[maxCodeBits + 1] = {};
  uint16_t sorted_[litLenSymbols] = {};
};

Status buildFixedTables(HuffmanTable& litLen, HuffmanTable& distance) {
  uint8_t lengths[litLenSymbols];
  for (unsigned s = 0; s < litLenSymbols; ++s) {
    lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  }
  if (Status built = litLen.build(lengths, litLenSymbols); !built.ok()) return built;
  uint8_t distLengths[distanceSymbols];
  for (auto& l : distLengths) l = 5;
  return distance.build(distLengths, distanceSymbols);
}

Status readDynamicTables(BitReader& in, HuffmanTable& litLen, HuffmanTable& distance) {
  const unsigned litLenCount = in.take(5) + 257;
  const unsigned distanceCount = in.take(5) + 1;
  const unsigned codeLengthCount = in.take(4) + 4;
  if (litLenCount > 286 || distanceCount > 30) return Error("too many codes in a dynamic block");
  uint8_t codeLengthLengths[19] = {};
  for (unsigned i = 0; i < codeLengthCount; ++i) {
    codeLengthLengths[codeLengthOrder[i]] = static_cast<uint8_t>(in.take(3));
  }
  HuffmanTable codeLengths;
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
Status skipSymbols(BitReader& in, const HuffmanTable& litLen, const HuffmanTable& distance) {
  while (true) {
    const int sym = litLen.decode(in);
    if (sym < 0) return Error("bad literal/length code");
    if (sym < static_cast<int>(endOfBlock)) continue;
    if (sym == static_cast<int>(endOfBlock)) return Status();
    if (sym > 285) return Error("bad length symbol");
    // Lengths 265 to 284 carry 1 to 5 extra bits, four symbols per count.
    if (sym >= 265 && sym < 285) (void)in.take(static_cast<unsigned>(sym - 261) / 4);
    const int dist = distance.decode(in);
    if (dist < 0 || dist > 29) return Error("bad distance code");
    // Distances 4 to 29 carry 1 to 13 extra bits, two symbols per count.
    if (dist >= 4) (void)in.take(static_cast<unsigned>(dist - 2) / 2);
    if (in.overrun()) return Error("stream cut short");
  }
}

}  // namespace

Result<FinalBlock> findFinalBlock(std::string_view stream) {
  BitReader in(stream);
  HuffmanTable litLen;
  HuffmanTable distance;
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
