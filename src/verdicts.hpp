// The two verdict words and how they are written: one at a time, or four
// lines at once from a table indexed by their pass mask. Uses only the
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

// The verdict words of four consecutive lines, for every pass mask: the text
// to store (32 bytes always written) and how much of it counts.
struct VerdictGroupTable {
  alignas(32) std::array<std::array<char, 32>, 16> text{};
  std::array<std::uint8_t, 16> length{};
};

inline constexpr VerdictGroupTable kVerdictGroups = [] {
  VerdictGroupTable table;
  for (unsigned mask = 0; mask < 16; ++mask) {
    std::size_t at = 0;
    for (unsigned line = 0; line < 4; ++line) {
      const std::string_view word = (mask >> line & 1U) != 0 ? kValidWord : kInvalidWord;
      for (char character : word) table.text[mask][at++] = character;
    }
    table.length[mask] = static_cast<std::uint8_t>(at);
  }
  return table;
}();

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
inline char* putGroupVerdicts(char* out, unsigned mask, std::size_t lines) {
  for (std::size_t group = 0; group < lines; group += 4) {
    const unsigned index = (mask >> group) & 15U;
    std::memcpy(out, kVerdictGroups.text[index].data(), 32);
    out += kVerdictGroups.length[index];
  }
  return out;
}

}  // namespace cardcheck
