// The verdicts of a group of lines written from the tables: every pass mask,
// in groups of four and of eight, the same text as one verdict at a time and
// nothing written past the room the writers keep; and verdicts kept a bit a
// line, appended in groups of any size from any bit, expanded from any line
// to the same text.
#include "verdicts.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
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

TEST(Verdicts, BitsAppendedInGroupsExpandToTheSameText) {
  std::mt19937 random(8);
  for (int round = 0; round < 2000; ++round) {
    std::vector<bool> passed;
    const std::size_t first = random() % 100;
    for (std::size_t line = 0; line < first; ++line) passed.push_back(random() % 2 == 0);
    std::vector<std::uint64_t> words(8, 0);
    for (std::size_t line = 0; line < first; ++line) {
      words[line / 64] |= std::uint64_t{passed[line] ? 1U : 0U} << (line % 64);
    }
    cardcheck::VerdictBitWriter writer(words.data(), first);
    while (passed.size() < 400) {
      const std::size_t lines = 1 + random() % 32;
      const auto mask = static_cast<unsigned>(random());
      if (lines == 1 && random() % 2 == 0) {
        writer.one((mask & 1U) != 0);
      } else {
        writer.group(mask, lines);
      }
      for (std::size_t line = 0; line < lines; ++line) passed.push_back((mask >> line & 1U) != 0);
    }
    writer.finish();
    words.resize(passed.size() / 64 + 1);
    const std::size_t from = random() % passed.size();
    const std::size_t count = random() % (passed.size() - from + 1);
    std::string expected;
    for (std::size_t line = from; line < from + count; ++line) {
      expected += passed[line] ? cardcheck::kValidWord : cardcheck::kInvalidWord;
    }
    std::vector<char> out(8 * count + 64);
    char* end = cardcheck::putVerdictBits(out.data(), words.data(), from, count);
    ASSERT_EQ(std::string(out.data(), end), expected) << "round " << round;
  }
}

}  // namespace
