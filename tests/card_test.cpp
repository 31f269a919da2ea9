// What a card line's verdict is: the layout, the worked cases with both
// totals, itoa, and every byte at every position against the reference model.
#include "card.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "card_model.hpp"
#include "reference.hpp"

namespace {

using cardcheck::CardTotals;

struct WorkedCase {
  const char* note;
  std::string line;
  CardTotals totals;
  bool passes;
};

// The layout as the rule states it: groups at 0, 5, 10 and 15, offsets 0
// and 2 of each doubled, 1 and 3 plain, nothing else read.
TEST(Card, LayoutPositions) {
  using cardcheck::layout::kDoubled;
  using cardcheck::layout::kPlain;
  EXPECT_EQ(kDoubled, (std::array<std::size_t, 8>{0, 2, 5, 7, 10, 12, 15, 17}));
  EXPECT_EQ(kPlain, (std::array<std::size_t, 8>{1, 3, 6, 8, 11, 13, 16, 18}));
  for (std::size_t offset = 0; offset < 30; ++offset) {
    const bool separator = offset == 4 || offset == 9 || offset == 14;
    EXPECT_EQ(cardcheck::layout::isDigitPlace(offset), offset < 19 && !separator) << offset;
  }
}

TEST(Card, WorkedCases) {
  const std::vector<WorkedCase> cases = {
      {"all zeros", "0000 0000 0000 0000", {0, 0}, true},
      {"4 then ones", "4111 1111 1111 1111", {22, 8}, true},
      {"last digit 2", "4111 1111 1111 1112", {22, 9}, false},
      {"hyphens", "4111-1111-1111-1111", {22, 8}, true},
      {"letters as separators", "4111a1111b1111c1111", {22, 8}, true},
      {"characters after 18", "4111 1111 1111 1111 9999", {22, 8}, true},
      {"all nines", "9999 9999 9999 9999", {72, 72}, false},
      {"letter a doubled: 98 -> 9+8", "a111 1111 1111 1111", {31, 8}, false},
      {"letter a, last digit 2", "a111 1111 1111 1112", {31, 9}, true},
      {"blank doubled: -32 -> -3+3+2", " 000 0000 0000 0000", {2, 0}, false},
      {"blank plain: 32-48", "0 00 0000 0000 0000", {0, -16}, false},
      {"byte E9 doubled: -142",
       "\xE9"
       "000 0000 0000 0000",
       {4, 0},
       false},
      {"negative total -20 passes", "0 0  0202 0202 0202", {0, -20}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const CardTotals totals = cardcheck::evaluateCard(c.line);
    EXPECT_EQ(totals.sumDig, c.totals.sumDig);
    EXPECT_EQ(totals.sumUd, c.totals.sumUd);
    EXPECT_EQ(cardcheck::passes(totals), c.passes);
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.line.data());
    EXPECT_EQ(cardcheck::tableTotal(bytes), c.totals.sumDig + c.totals.sumUd);
    EXPECT_EQ(cardcheck::linePasses(bytes, c.line.size()), c.passes);
  }
}

TEST(Card, ItoaIsPlainDecimalText) {
  EXPECT_EQ(cardcheck::itoa(0), "0");
  EXPECT_EQ(cardcheck::itoa(18), "18");
  EXPECT_EQ(cardcheck::itoa(-32), "-32");
  EXPECT_EQ(cardcheck::itoa(-352), "-352");
  EXPECT_EQ(cardcheck::itoa(2147483647), "2147483647");
  EXPECT_EQ(cardcheck::itoa(-2147483647 - 1), "-2147483648");
  static_assert(cardcheck::decimalText(-10).view() == "-10");
}

TEST(Card, ShortLinesNeverPass) {
  const std::string zeros = "0000 0000 0000 000";  // 18 characters
  for (std::size_t length = 0; length <= zeros.size(); ++length) {
    EXPECT_FALSE(
        cardcheck::linePasses(reinterpret_cast<const unsigned char*>(zeros.data()), length));
  }
}

// Every byte value at every position, the separators included, against the
// reference model.
TEST(Card, EveryByteAtEveryPosition) {
  for (std::size_t position = 0; position < cardcheck::kReadWidth; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string line = "0000 0000 0000 0000";
      line[position] = static_cast<char>(byte);
      const reference::Totals expected = reference::cardTotals(line);
      const CardTotals totals = cardcheck::evaluateCard(line);
      ASSERT_EQ(totals.sumDig, expected.sumDig) << "byte " << byte << " at " << position;
      ASSERT_EQ(totals.sumUd, expected.sumUd) << "byte " << byte << " at " << position;
      ASSERT_EQ(cardcheck::tableTotal(reinterpret_cast<const unsigned char*>(line.data())),
                expected.sumDig + expected.sumUd);
    }
  }
}

TEST(Card, RandomLinesAgreeWithReference) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 20000; ++round) {
    std::string line(cardcheck::kReadWidth, '\0');
    for (char& character : line) character = static_cast<char>(random());
    const reference::Totals expected = reference::cardTotals(line);
    ASSERT_EQ(cardcheck::evaluateCard(line), (CardTotals{expected.sumDig, expected.sumUd}));
    ASSERT_EQ(cardcheck::linePasses(reinterpret_cast<const unsigned char*>(line.data()), 19),
              reference::cardValid(line));
  }
}

}  // namespace
