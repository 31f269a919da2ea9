// The verdicts of a group of lines written from the tables: every pass mask,
// in groups of four and of eight, the same text as one verdict at a time and
// nothing written past the room the writers keep.
#include "verdicts.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

std::string oneAtATime(unsigned mask, std::size_t lines) {
  std::string text;
  for (std::size_t line = 0; line < lines; ++line) {
    text += (mask >> line & 1U) != 0 ? cardcheck::kValidWord : cardcheck::kInvalidWord;
  }
  return text;
}

TEST(Verdicts, GroupsMatchOneAtATimeAndStayInTheirRoom) {
  constexpr char kUntouched = '#';
  std::mt19937 random(7);
  for (const std::size_t lines : {4U, 8U, 12U, 16U, 32U}) {
    std::vector<unsigned> masks;
    if (lines <= 8) {
      for (unsigned mask = 0; mask < (1U << lines); ++mask) masks.push_back(mask);
    } else {
      masks = {0U, ~0U, 0x5555'5555U, 0xAAAA'AAAAU};
      for (int i = 0; i < 200; ++i) masks.push_back(static_cast<unsigned>(random()));
    }
    for (unsigned mask : masks) {
      if (lines < 32) mask &= (1U << lines) - 1;
      const std::size_t room = lines * cardcheck::kMaxVerdictLength;
      std::vector<char> out(room + 16, kUntouched);
      char* end = cardcheck::putGroupVerdicts(out.data(), mask, lines);
      const std::string expected = oneAtATime(mask, lines);
      ASSERT_EQ(std::string(out.data(), end), expected) << lines << " lines, mask " << mask;
      for (std::size_t at = room; at < out.size(); ++at) {
        ASSERT_EQ(out[at], kUntouched) << lines << " lines, mask " << mask << ", byte " << at;
      }
    }
  }
}

}  // namespace
