// The two verdict words and how they are written: one at a time, or four or
// eight lines at once from a table indexed by their pass mask; and the same
// verdicts kept a bit a line, as threads keep a chunk's until the writer
// expands them. Uses only the standard library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cardcheck {

inline constexpr std::string_view kValidWord = "Valid\n";
inline constexpr std::string_view kInvalidWord = "Invalid\n";

// The most one line's verdict takes; writers keep this much room per line.
inline constexpr std::size_t kMaxVerdictLength = 8;

// The verdict words of kLines consecutive lines, for every pass mask: the
// text to store (kMaxVerdictLength bytes a line, always written whole) and
// how much of it counts.
template <std::size_t kLines>
struct VerdictGroupTable {
  alignas(64) std::array<std::array<char, kLines * kMaxVerdictLength>, 1U << kLines> text{};
  std::array<std::uint8_t, 1U << kLines> length{};
};

template <std::size_t kLines>
constexpr VerdictGroupTable<kLines> verdictGroupTable() {
  VerdictGroupTable<kLines> table;
  for (unsigned mask = 0; mask < (1U << kLines); ++mask) {
    std::size_t at = 0;
    for (unsigned line = 0; line < kLines; ++line) {
      const std::string_view word = (mask >> line & 1U) != 0 ? kValidWord : kInvalidWord;
      for (char character : word) table.text[mask][at++] = character;
    }
    table.length[mask] = static_cast<std::uint8_t>(at);
  }
  return table;
}

// Groups of eight lines are written from one entry (16 KiB in all) rather
// than two of four: half the lookups and length additions, which took a
// pinned scan of uniform lines in cache from 14.1 to 13.0 ms per 200 MB.
inline constexpr auto kVerdictsOfFour = verdictGroupTable<4>();
inline constexpr auto kVerdictsOfEight = verdictGroupTable<8>();

// Both words fit in 8 bytes: always copy 8, keep what the word needs.
inline constexpr char kVerdictSlots[2][8] = {{'I', 'n', 'v', 'a', 'l', 'i', 'd', '\n'},
                                             {'V', 'a', 'l', 'i', 'd', '\n', 0, 0}};

// Writes one verdict at out (8 bytes of room); returns the end of it.
inline char* putVerdict(char* out, bool passed) {
  std::memcpy(out, kVerdictSlots[passed ? 1 : 0], 8);
  return out + (passed ? kValidWord.size() : kInvalidWord.size());
}

// Writes the verdicts of `lines` lines (a multiple of 4) whose bit i of
// mask says whether line i passed; needs 8 bytes of room per line.
template <std::size_t kLines>
inline char* putGroupVerdictsFrom(const VerdictGroupTable<kLines>& table, char* out, unsigned mask,
                                  std::size_t lines) {
  for (std::size_t group = 0; group < lines; group += kLines) {
    const unsigned index = (mask >> group) & ((1U << kLines) - 1);
    std::memcpy(out, table.text[index].data(), table.text[index].size());
    out += table.length[index];
  }
  return out;
}

inline char* putGroupVerdicts(char* out, unsigned mask, std::size_t lines) {
  return lines % 8 == 0 ? putGroupVerdictsFrom(kVerdictsOfEight, out, mask, lines)
                        : putGroupVerdictsFrom(kVerdictsOfFour, out, mask, lines);
}

// Verdicts a bit a line, bit i of word i / 64 set when line i passed: 2.5%
// of the text's size, so that a chunk's verdicts stay in the cache of the
// thread that decided them and the writer expands them into a buffer that
// stays warm. Appends from bit `first` on (the bits before it are kept);
// finish() stores the last word begun. Bits past the last line are zero.
class VerdictBitWriter {
 public:
  VerdictBitWriter(std::uint64_t* words, std::size_t first)
      : word_(words + first / 64),
        bit_(static_cast<unsigned>(first % 64)),
        pending_(bit_ == 0 ? 0 : *word_ & ((std::uint64_t{1} << bit_) - 1)) {}

  // The verdicts of `lines` lines (at most 32), bit i of mask line i's.
  void group(unsigned mask, std::size_t lines) {
    const std::uint64_t bits = mask & ((std::uint64_t{1} << lines) - 1);
    pending_ |= bits << bit_;
    bit_ += static_cast<unsigned>(lines);
    if (bit_ < 64) return;
    *word_++ = pending_;
    bit_ -= 64;
    // The bits that did not fit; none when the word ended with the group.
    pending_ = bit_ == 0 ? 0 : bits >> (lines - bit_);
  }

  void one(bool passed) { group(passed ? 1U : 0U, 1); }

  void finish() const {
    if (bit_ != 0) *word_ = pending_;
  }

 private:
  std::uint64_t* word_;
  unsigned bit_;
  std::uint64_t pending_;
};

// The text of `lines` verdicts kept as bits from bit `first` of words, eight
// lines at a time from the table; needs 8 bytes of room per line, rounded
// up to eight lines. Returns the end of the text.
inline char* putVerdictBits(char* out, const std::uint64_t* words, std::size_t first,
                            std::size_t lines) {
  std::size_t line = first;
  const std::size_t end = first + lines;
  // One at a time up to a byte boundary, then a byte of bits at a time.
  for (; line < end && line % 8 != 0; ++line)
    out = putVerdict(out, (words[line / 64] >> (line % 64) & 1) != 0);
  for (; line + 8 <= end; line += 8) {
    const auto mask = static_cast<unsigned>(words[line / 64] >> (line % 64) & 0xFF);
    const auto& text = kVerdictsOfEight.text[mask];
    std::memcpy(out, text.data(), text.size());
    out += kVerdictsOfEight.length[mask];
  }
  for (; line < end; ++line) out = putVerdict(out, (words[line / 64] >> (line % 64) & 1) != 0);
  return out;
}

}  // namespace cardcheck
