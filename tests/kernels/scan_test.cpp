// The scanning loop's contract, the same for every implementation: on the
// same bytes, limit and room, each decides exactly the complete lines the
// limits allow, with the reference model's verdicts, and stops at the same
// byte; when it stops short of both limits, no LF is left after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "implementations.hpp"
#include "kernels/scan.hpp"
#include "random_lines.hpp"
#include "reference.hpp"

namespace {

using cardcheck::Implementation;

// Runs of uniform lines (so that whole blocks come up), lines of every
// other shape, and a last line that may have no LF. The lines end in LF
// with a CR LF now and then, all in CR LF, or either as it comes.
std::string randomLines(std::mt19937& random) {
  std::string text;
  const int lines = static_cast<int>(random() % 120);
  const unsigned crlfInTwelve = std::array<unsigned, 3>{1, 12, 6}[random() % 3];
  for (int line = 0; line < lines; ++line) {
    const std::string card = testing_support::randomLineOfAnyShape(random);
    text += card + (random() % 12 < crlfInTwelve ? "\r\n" : "\n");
  }
  if (!text.empty() && random() % 2 == 0) {
    text.resize(text.size() - random() % std::min<std::size_t>(text.size(), 25));
  }
  return text;
}

// What any scan must give: the verdicts of the first lines, as many as are
// complete and the limits allow.
struct Expected {
  std::size_t next;
  std::string verdicts;
  std::uint32_t remaining;
};

Expected expectedScan(const std::string& text, std::uint32_t remaining, std::size_t room) {
  const std::size_t allowed = std::min<std::size_t>(remaining, room / cardcheck::kMaxVerdictLength);
  Expected expected{0, "", remaining};
  for (std::size_t decided = 0; decided < allowed; ++decided) {
    const std::size_t lf = text.find('\n', expected.next);
    if (lf == std::string::npos) break;
    std::string line = text.substr(expected.next, lf - expected.next);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    expected.verdicts += reference::cardValid(line) ? "Valid\n" : "Invalid\n";
    expected.next = lf + 1;
    --expected.remaining;
  }
  return expected;
}

class Scan : public ::testing::TestWithParam<Implementation> {};

TEST_P(Scan, DecidesExactlyWhatTheLimitsAllowAndStopsAtTheSameByte) {
  const Implementation& implementation = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(61);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = randomLines(random);
    const auto lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    const auto remaining = static_cast<std::uint32_t>(random() % (lines + 8));
    const std::size_t room = random() % 3 == 0 ? random() % 70 : random() % 1200;
    // Exactly the input and the room, so that a read or write past either
    // is caught by the sanitizers.
    const std::vector<unsigned char> input(text.begin(), text.end());
    std::vector<char> out(room);
    const cardcheck::ScanResult result = implementation.scan(
        input.data(), input.data() + input.size(), out.data(), out.data() + room, remaining);
    const Expected expected = expectedScan(text, remaining, room);
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << ", remaining " << remaining << ", room " << room
                 << ", input " << ::testing::PrintToString(text));
    ASSERT_EQ(static_cast<std::size_t>(result.next - input.data()), expected.next);
    ASSERT_EQ(std::string(out.data(), static_cast<std::size_t>(result.out - out.data())),
              expected.verdicts);
    ASSERT_EQ(result.remaining, expected.remaining);
    const std::uint32_t decided = remaining - result.remaining;
    if (result.remaining != 0 && decided < room / cardcheck::kMaxVerdictLength) {
      ASSERT_EQ(text.find('\n', expected.next), std::string::npos);
    }
  }
}

// The same decisions kept a bit a line, as the threads keep them: from any
// bit of a word on (the bits before it kept), the same lines as the text
// scan with room for them all, and their bits expand to the same text.
TEST_P(Scan, BitsHoldTheSameVerdictsFromAnyBit) {
  const Implementation& implementation = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(62);
  for (int round = 0; round < 5000; ++round) {
    const std::string text = randomLines(random);
    const auto lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    const auto limit = static_cast<std::uint32_t>(random() % (lines + 8));
    const std::size_t first = random() % 130;
    const std::vector<unsigned char> input(text.begin(), text.end());
    // Exactly the words the bits need, so that a write past them is caught
    // by the sanitizers.
    std::vector<std::uint64_t> words((first + limit) / 64 + 1, 0x5A5A'5A5A'5A5A'5A5AULL);
    const std::vector<std::uint64_t> before = words;
    const cardcheck::ScanBitsResult result = implementation.scanBits(
        input.data(), input.data() + input.size(), words.data(), first, limit);
    const Expected expected = expectedScan(text, limit, std::size_t{8} * limit);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", limit " << limit << ", from bit "
                                      << first << ", input " << ::testing::PrintToString(text));
    ASSERT_EQ(static_cast<std::size_t>(result.next - input.data()), expected.next);
    ASSERT_EQ(result.decided, limit - expected.remaining);
    for (std::size_t bit = 0; bit < first; ++bit) {
      ASSERT_EQ(words[bit / 64] >> (bit % 64) & 1, before[bit / 64] >> (bit % 64) & 1) << bit;
    }
    std::vector<char> out(std::size_t{8} * result.decided + 64);
    char* end = cardcheck::putVerdictBits(out.data(), words.data(), first, result.decided);
    ASSERT_EQ(std::string(out.data(), end), expected.verdicts);
  }
}

// Long runs of lines of 19 characters, with LF ends and with CR LF ends,
// are decided several blocks at a time: one line of another shape at every
// place in such a run, with limits that end runs anywhere, must stop the
// run at its block exactly, or (a non-digit) be decided inside it.
TEST_P(Scan, OneOtherLineAnywhereInALongUniformRun) {
  const Implementation& implementation = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(67);
  constexpr std::size_t kLines = 400;
  std::vector<std::string> cards;
  cards.reserve(kLines);
  for (std::size_t line = 0; line < kLines; ++line) {
    cards.push_back(testing_support::randomCard(random));
  }
  for (const std::string lineEnd : {"\n", "\r\n"}) {
    const std::string otherEnd = lineEnd == "\n" ? "\r\n" : "\n";
    for (std::size_t other = 0; other < kLines; ++other) {
      for (int shape = 0; shape < 5; ++shape) {
        std::string odd = cards[other];
        std::string oddEnd = lineEnd;
        if (shape == 0) odd[random() % odd.size()] = static_cast<char>('9' + 1 + random() % 200);
        if (shape == 1) odd[18] = '\r';
        if (shape == 2) odd.resize(random() % 19);
        if (shape == 3) odd += "1234";
        if (shape == 4) oddEnd = otherEnd;
        std::string text;
        for (std::size_t line = 0; line < kLines; ++line) {
          text += line == other ? odd + oddEnd : cards[line] + lineEnd;
        }
        const auto remaining = static_cast<std::uint32_t>(random() % (kLines + 8));
        const std::size_t room = 8 * kLines;
        const std::vector<unsigned char> input(text.begin(), text.end());
        std::vector<char> out(room);
        const cardcheck::ScanResult result = implementation.scan(
            input.data(), input.data() + input.size(), out.data(), out.data() + room, remaining);
        const Expected expected = expectedScan(text, remaining, room);
        SCOPED_TRACE(::testing::Message()
                     << "line " << other << " of shape " << shape << ", remaining " << remaining
                     << (lineEnd == "\n" ? ", LF" : ", CR LF"));
        ASSERT_EQ(static_cast<std::size_t>(result.next - input.data()), expected.next);
        ASSERT_EQ(std::string(out.data(), static_cast<std::size_t>(result.out - out.data())),
                  expected.verdicts);
        ASSERT_EQ(result.remaining, expected.remaining);
      }
    }
  }
}

// Long batches in runs of one kind of line each: cards, lines of any shape,
// cards with a stray byte among the digits, lines of random bytes, each
// with LF or CR LF ends. A run with non-digits changes how the loop takes
// the lines after it (every line evaluated exactly for a while, blocks
// too), so the verdicts must stay the reference model's across every
// change of kind.
TEST_P(Scan, LongBatchesWhoseShapeChanges) {
  const Implementation& implementation = GetParam();
  CARDCHECK_SKIP_UNLESS_SUPPORTED(implementation);
  std::mt19937 random(71);
  for (int batch = 0; batch < 300; ++batch) {
    std::string text;
    for (int run = 0; run < 12; ++run) {
      const unsigned kind = random() % 4;
      const std::string lineEnd = random() % 3 == 0 ? "\r\n" : "\n";
      for (auto lines = random() % 300; lines != 0; --lines) {
        std::string line = kind == 1 ? testing_support::randomLineOfAnyShape(random)
                                     : testing_support::randomCard(random);
        if (kind == 2) line[random() % line.size()] = static_cast<char>(random());
        if (kind == 3) {
          line.resize(19 + random() % 20);
          for (char& byte : line) byte = static_cast<char>(random());
        }
        std::replace(line.begin(), line.end(), '\n', 'n');
        text += line + lineEnd;
      }
    }
    const auto lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    const std::size_t room = cardcheck::kMaxVerdictLength * (lines + 1);
    const std::vector<unsigned char> input(text.begin(), text.end());
    std::vector<char> out(room);
    const cardcheck::ScanResult result = implementation.scan(
        input.data(), input.data() + input.size(), out.data(), out.data() + room, lines);
    const Expected expected = expectedScan(text, lines, room);
    SCOPED_TRACE(::testing::Message() << "batch " << batch);
    ASSERT_EQ(static_cast<std::size_t>(result.next - input.data()), expected.next);
    ASSERT_EQ(std::string(out.data(), static_cast<std::size_t>(result.out - out.data())),
              expected.verdicts);
    ASSERT_EQ(result.remaining, 0U);
  }
}

CARDCHECK_FOR_EACH_IMPLEMENTATION(Scan);

// The program runs the fastest implementation the CPU supports.
TEST(Implementations, BestIsTheFirstSupported) {
  const Implementation* first = nullptr;
  for (const auto& implementation : cardcheck::kImplementations) {
    if (first == nullptr && implementation.supported()) first = &implementation;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(&cardcheck::bestImplementation(), first);
  EXPECT_STREQ(cardcheck::kImplementations[std::size(cardcheck::kImplementations) - 1].name,
               "portable");
}

// The loop's heuristics on their own: after each refusal in a row blocks
// wait twice as many lines of any shape, up to the cap, and blocks that
// decide lines start the wait afresh.
TEST(ScanPolicy, RefusalsWaitLongerInARowUpToTheCap) {
  using Policy = cardcheck::detail::ScanPolicy;
  Policy policy;
  EXPECT_TRUE(policy.blocksDue());
  const auto wait = [&] {
    policy.blockRefused();
    std::size_t lines = 0;
    for (; !policy.blocksDue(); lines += 3) policy.linesDecided(3);  // rounds of 3 lines
    return lines;
  };
  const std::vector<std::size_t> expected = {33, 66, 129, 258, 513, 1026, 2049, 2049};
  std::vector<std::size_t> waits;
  waits.reserve(expected.size());
  for (std::size_t refusal = 0; refusal < expected.size(); ++refusal) waits.push_back(wait());
  EXPECT_EQ(waits, expected);  // 32, 64, ... 2048 lines, rounded up to whole rounds
  policy.blocksDecided();
  EXPECT_EQ(wait(), 33U);
  policy.blockRefused();
  policy.linesDecided(100000);
  EXPECT_TRUE(policy.blocksDue());
}

// Long lines: the mean of the last round, its line ends included.
TEST(ScanPolicy, LongLinesAreThoseOfTheLastRound) {
  using Policy = cardcheck::detail::ScanPolicy;
  Policy policy;
  EXPECT_FALSE(policy.longLines());
  policy.roundSpanned(64 * Policy::kLongLine, 64);
  EXPECT_TRUE(policy.longLines());
  policy.roundSpanned(64 * Policy::kLongLine - 1, 64);
  EXPECT_FALSE(policy.longLines());
}

}  // namespace
