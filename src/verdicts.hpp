// The two verdict words and how they are written: one at a time, or four or
// eight lines at once from a table indexed by their pass mask. Uses only the
// standard library.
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

}  // namespace cardcheck
